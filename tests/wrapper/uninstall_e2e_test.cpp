// "<program> --quvelta-uninstall": after an install, an update by the
// updater (which brings its own display version) and starts of both versions, the bundle's own
// uninstall leaves the home as it was before the install, with what else was there untouched, and a
// second uninstall finds nothing to do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/fs.h"
#include "tests/update/update_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

// Every path below `home` with its type and mode, sorted. A checkout in the
// home (where CI clones) is listed but not entered: the build and the other
// tests write below it meanwhile, and no bundle goes there.
std::vector<std::string> Listing(const std::string& home) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    lstat(it->path().c_str(), &st);
    lines.push_back(it->path().string() + " " + std::to_string(st.st_mode));
    std::error_code ec;
    if (S_ISDIR(st.st_mode) && fs::exists(fs::symlink_status(it->path() / ".git", ec))) {
      it.disable_recursion_pending();
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(UpdateTest, UninstallAfterAnInstallAndAnUpdateLeavesTheHomeAsItWas) {
  std::optional<std::string> home = UserHome();
  ASSERT_TRUE(home);
  // What the uninstall must leave: another application's master folder,
  // one whose name begins with this one's, and the user's own file.
  std::string support = *home + "/Library/Application Support";
  fs::create_directories(support + "/Quvelta-Other/logs");
  fs::create_directories(support + "/Quvelta-Hello2");
  std::ofstream(*home + "/notes.txt") << "mine\n";
  std::vector<std::string> before = Listing(*home);

  Publish("1");
  WrapV1(false);
  StartRuns("1");
  WaitForUpdaters(1);
  // The update brings the version people read in its own archive.
  Publish("2", {"--display-version", "2.0.1"});
  StartRuns("1");
  WaitForUpdaters(2);
  RunResult second = StartRuns("2");
  EXPECT_TRUE(Contains(second.out, "= -Dquvelta.display.version=2.0.1\n")) << second.out;
  EXPECT_NE(Listing(*home), before);

  std::string program = work_ + "/dist/Hello.app/Contents/MacOS/Hello";
  RunResult r = Run(program, {"--quvelta-uninstall"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Uninstall: removed " + Master() + "\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Uninstall: Hello is removed for this user\n")) << r.out;
  EXPECT_EQ(Listing(*home), before) << r.out;

  RunResult again = Run(program, {"--quvelta-uninstall"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_FALSE(Contains(again.out, "removed " + Master())) << again.out;
  EXPECT_EQ(Listing(*home), before);
}

}  // namespace
}  // namespace qv::wrappertest
