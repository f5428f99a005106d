#include "update/old_versions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "runtime/app_class_data.h"
#include "tests/common/temp_dir.h"

namespace qv::update {
namespace {

namespace fs = std::filesystem;

TEST(OldVersionsTest, KeepsTheNewestTwoAndWhatARunningProcessUses) {
  qv::testing::TempDir dir;
  const std::string master = dir.path() + "/master";
  for (const char* entry :
       {"Quvelta-Hello-1-complete", "Quvelta-Hello-2-complete", "Quvelta-Hello-3-complete",
        "Quvelta-Hello-10-complete", "Quvelta-Hello-4-complete", "Quvelta-HelloX-1-complete",
        "Quvelta-Mac64JRE-11-complete"}) {
    fs::create_directories(master + "/" + entry + "/lib");
    std::ofstream(master + "/" + entry + "/lib/app.jar") << "jar";
  }
  // This process holds a file of version 2 open, as a running JVM holds its
  // class path, and one of version 3 through its class path view.
  std::ifstream held(master + "/Quvelta-Hello-2-complete/lib/app.jar");
  ASSERT_TRUE(FolderInUse(master + "/Quvelta-Hello-2-complete"));
  EXPECT_FALSE(FolderInUse(master + "/Quvelta-Hello-1-complete"));
  const std::string views = dir.path() + "/views";
  std::string view = ClassPathViewOf(views, master, "Quvelta-Hello-3-complete");
  fs::create_directories(view + "/lib");
  fs::create_hard_link(master + "/Quvelta-Hello-3-complete/lib/app.jar", view + "/lib/app.jar");
  std::optional<std::ifstream> viewed(view + "/lib/app.jar");
  std::string unusedView = ClassPathViewOf(views, master, "Quvelta-Hello-1-complete");
  fs::create_directories(unusedView);

  const int64_t now = 1800000000;
  EXPECT_EQ(RemoveOldVersions(master, "Hello", views, kKeptVersions, -1, now), 1);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(master)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // What is in use leaves its pickable name at once, and stays while used.
  EXPECT_EQ(left,
            (std::vector<std::string>{"Quvelta-Hello-10-complete", "Quvelta-Hello-4-complete",
                                      "Quvelta-HelloX-1-complete", "Quvelta-Mac64JRE-11-complete",
                                      "QuveltaRetired-1800000000"}));
  EXPECT_TRUE(fs::is_directory(master + "/QuveltaRetired-1800000000/Quvelta-Hello-2-complete"));
  EXPECT_TRUE(fs::is_directory(master + "/QuveltaRetired-1800000000/Quvelta-Hello-3-complete"));
  EXPECT_FALSE(fs::exists(unusedView)) << "a view goes with its version";
  EXPECT_TRUE(HasOldVersions(master, "Hello"));
  EXPECT_EQ(RemoveOldVersions(master, "Hello", views, kKeptVersions, -1, now + 60), 0);
  held.close();
  // Unused now: version 2 goes; version 3, seen through its view, stays
  // until a week has passed, and then goes although its view is in use.
  EXPECT_EQ(RemoveOldVersions(master, "Hello", views, kKeptVersions, -1, now + 120), 1);
  EXPECT_FALSE(fs::exists(master + "/QuveltaRetired-1800000000/Quvelta-Hello-2-complete"));
  EXPECT_TRUE(fs::exists(master + "/QuveltaRetired-1800000000/Quvelta-Hello-3-complete"));
  EXPECT_EQ(RemoveOldVersions(master, "Hello", views, kKeptVersions, -1, now + kRetiredSeconds), 1);
  EXPECT_FALSE(fs::exists(master + "/QuveltaRetired-1800000000"));
  EXPECT_FALSE(fs::exists(view));
  EXPECT_FALSE(HasOldVersions(master, "Hello"));
  viewed.reset();
}

// A process of another mount namespace that sees other files under the
// same path (another sandbox's home) does not keep a version: only what it
// holds of this folder would.
TEST(OldVersionsTest, AProcessOfAnotherMountNamespaceUsesOnlyWhatItSeesThere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  qv::testing::TempDir dir;
  const std::string master = dir.path() + "/master", other = dir.path() + "/other";
  for (const std::string& root : {master, other}) {
    fs::create_directories(root + "/Quvelta-Hello-1-complete/lib");
    std::ofstream(root + "/Quvelta-Hello-1-complete/lib/app.jar") << "jar";
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    // The child's standard output becomes the pipe, so the script's "echo ready" reaches the
    // parent.
    dup2(ready[1], 1);
    const char* script =
        "mount --bind \"$1\" \"$2\" && exec 3<\"$2/Quvelta-Hello-1-complete/lib/app.jar\" && "
        "cd \"$2/Quvelta-Hello-1-complete\" && echo ready && exec sleep 60";
    // In the script $1 is other and $2 is master. Private propagation keeps the bind mount inside
    // the child's namespace, so the parent still sees its own master. Each step execs the next, so
    // the pid from fork ends up being the sleep that the kill below stops.
    execl("/usr/bin/unshare", "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
          script, "sh", other.c_str(), master.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Without this close the parent would hold a write end itself, and the read below would block
  // instead of returning 0 if the child ended early.
  close(ready[1]);
  char line[16] = {};
  ASSERT_GT(read(ready[0], line, sizeof line - 1), 0);
  close(ready[0]);
  EXPECT_FALSE(FolderInUse(master + "/Quvelta-Hello-1-complete"));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// Naming a folder on a command line is open to anyone (another user, another
// sandbox's process naming its own folder of the same path): it keeps no
// version.
TEST(OldVersionsTest, ACommandLineThatNamesAFolderKeepsNothing) {
  qv::testing::TempDir dir;
  const std::string folder = dir.path() + "/master/Quvelta-Hello-1-complete";
  fs::create_directories(folder + "/lib");
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", "sleep 60; :", "sh", (folder + "/").c_str(),
          (folder + "/lib/app.jar").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  // The child's command line is its own once it has run exec.
  bool named = false;
  for (int i = 0; i < 500 && !named; ++i) {
    std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    named = text.find(folder + "/") != std::string::npos;
    if (!named) usleep(10000);
  }
  ASSERT_TRUE(named);
  EXPECT_FALSE(FolderInUse(folder));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// A runtime is two entries, its folder and the ".plugin" bundle whose home
// links to it: an old runtime goes with its bundle, a kept one keeps it.
TEST(OldVersionsTest, AnOldRuntimeGoesWithItsBundle) {
  qv::testing::TempDir dir;
  const std::string master = dir.path();
  for (const char* version : {"11", "12", "13"}) {
    std::string folder = master + "/Quvelta-Mac64JRE-" + version + "-complete";
    fs::create_directories(folder + "/bin");
    fs::create_directories(folder + ".plugin/Contents");
    fs::create_directory_symlink(folder, folder + ".plugin/Contents/Home");
  }
  // The folder of version 11 and its bundle are two entries but count as one removed version.
  EXPECT_EQ(RemoveOldVersions(master, "Mac64JRE", dir.path() + "/views"), 1);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(master)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{
                      "Quvelta-Mac64JRE-12-complete", "Quvelta-Mac64JRE-12-complete.plugin",
                      "Quvelta-Mac64JRE-13-complete", "Quvelta-Mac64JRE-13-complete.plugin"}));
}

}  // namespace
}  // namespace qv::update
