// The uninstall on homes made on the spot: what goes, what stays, a way
// through a link that is not taken, and a master folder an install holds.
#include "install/uninstall.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/install_fs.h"
#include "tests/common/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder with a made-up home and system root in it. Tests run
// Uninstall with Options(), then check the disk, the returned status and the lines gathered in
// said_.
class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() + "/home";
    root_ = dir_.path() + "/root";
    support_ = home_ + "/Library/Application Support";
    // The application's folders are all that Library holds here, so removing them leaves their
    // parents empty and a test can expect home/Library itself to be gone.
    fs::create_directories(support_ + "/Quvelta-Hello/Quvelta-Hello-2-complete");
    fs::create_directories(support_ + "/Quvelta-Hello/logs");
    fs::create_directories(home_ + "/Library/Caches/Quvelta-Hello/Quvelta-Hello-2-complete");
    fs::create_directories(root_ + "/Library/Application Support/Quvelta-Hello/QVApps");
    // A link inside goes, and what it points to stays.
    fs::create_directories(dir_.path() + "/elsewhere");
    std::ofstream(dir_.path() + "/elsewhere/keep") << "x";
    // This throws if the link already exists, so a second SetUp in one test needs the old home
    // removed first.
    fs::create_directory_symlink(dir_.path() + "/elsewhere", support_ + "/Quvelta-Hello/link");
  }

  UninstallOptions Options(bool allUsers) {
    UninstallOptions o;
    o.appName = "Hello";
    // The folders were made by this process, so its own user id is the owner that matches them.
    o.users = {{home_, static_cast<unsigned>(getuid())}};
    o.allUsers = allUsers;
    // Keeps an all-users run inside the temporary folder instead of the machine's real root.
    o.systemRoot = root_;
    // Short, because one test holds the lock throughout the call and expects a refusal.
    o.lockWait = std::chrono::milliseconds(200);
    o.say = [this](const std::string& line) { said_ += line + "\n"; };
    return o;
  }

  testing::TempDir dir_;
  std::string home_, root_, support_, said_;
};

TEST_F(UninstallTest, RemovesTheApplicationsFoldersAndTheEmptyFoldersAboveThem) {
  struct Case {
    const char* name;
    bool allUsers;
    std::vector<std::string> gone, kept;  // below the test's folder
  };
  // Library goes because it is left empty, but the home and the root above it stay. A run for one
  // user must leave the system root's copy alone.
  const Case cases[] = {
      {"this user",
       false,
       {"home/Library"},
       {"root/Library/Application Support/Quvelta-Hello", "home", "elsewhere/keep"}},
      {"all users", true, {"home/Library", "root/Library"}, {"home", "root", "elsewhere/keep"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already called SetUp for the first case; later ones rebuild what the end
    // of the loop removed.
    if (&c != cases) SetUp();
    Status status = Uninstall(Options(c.allUsers));
    EXPECT_TRUE(status.ok()) << status.message() << "\n" << said_;
    for (const std::string& gone : c.gone) EXPECT_FALSE(fs::exists(dir_.path() + "/" + gone));
    for (const std::string& kept : c.kept) EXPECT_TRUE(fs::exists(dir_.path() + "/" + kept));
    // The newline ends the match at the master folder: a line about Quvelta-Hello/logs alone would
    // not satisfy it.
    EXPECT_NE(said_.find("removed " + support_ + "/Quvelta-Hello\n"), std::string::npos) << said_;
    fs::remove_all(dir_.path() + "/root");
    fs::remove_all(dir_.path() + "/home");
    said_.clear();
  }
}

TEST_F(UninstallTest, LeavesWhatIsNotTheApplications) {
  // Quvelta-Hello2 begins with the application's folder name, so matching by prefix would wrongly
  // take it. Preferences is empty but not above anything removed, so it must stay too.
  const std::vector<std::string> others = {
      "Library/Application Support/Quvelta-Other/logs",
      "Library/Application Support/Quvelta-Hello2",
      "Library/Caches/org.example.editor",
      "Library/Preferences",
  };
  for (const std::string& other : others) fs::create_directories(home_ + "/" + other);
  Status status = Uninstall(Options(false));
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_FALSE(fs::exists(support_ + "/Quvelta-Hello"));
  EXPECT_FALSE(fs::exists(home_ + "/Library/Caches/Quvelta-Hello"));
  for (const std::string& other : others) EXPECT_TRUE(fs::is_directory(home_ + "/" + other));
}

TEST_F(UninstallTest, TakesNoWayThroughALinkNorAFolderAnInstallHolds) {
  // Library a link to a folder that holds a master folder of the same name.
  fs::rename(home_ + "/Library", dir_.path() + "/real-library");
  fs::create_directory_symlink(dir_.path() + "/real-library", home_ + "/Library");
  Status status = Uninstall(Options(false));
  EXPECT_FALSE(status.ok());
  // The message names both the folder left behind and the step on the way that was refused, here
  // the link at Library.
  EXPECT_NE(status.message().find("not removed: " + support_ +
                                  "/Quvelta-Hello: the way to it is "
                                  "not safe (" +
                                  home_ + "/Library is not a folder of its user)"),
            std::string::npos)
      << status.message();
  EXPECT_TRUE(fs::exists(dir_.path() + "/real-library/Application Support/Quvelta-Hello/logs"));

  // An install that holds the lock keeps its master folder; the rest goes.
  fs::remove(home_ + "/Library");
  // fs::remove took only the link, not its target, which frees the name for the real folder to
  // move back.
  fs::rename(dir_.path() + "/real-library", home_ + "/Library");
  InstallLock held;
  ASSERT_TRUE(held.TryAcquire(support_ + "/Quvelta-Hello"));
  said_.clear();
  status = Uninstall(Options(false));
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("an install or update into it is running"), std::string::npos)
      << status.message();
  EXPECT_TRUE(fs::exists(support_ + "/Quvelta-Hello/logs"));
  EXPECT_FALSE(fs::exists(home_ + "/Library/Caches"));
  held.Release();
  // With the lock free, a second run succeeds although the caches are already gone, and clears the
  // emptied Library.
  EXPECT_TRUE(Uninstall(Options(false)).ok());
  EXPECT_FALSE(fs::exists(home_ + "/Library"));
}

}  // namespace
}  // namespace qv
