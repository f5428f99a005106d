#include "common/set_aside.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/common/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(SetAsideTest, KeepsWhatWasWrittenAndGivesTheComponentItsVersions) {
  qv::testing::TempDir dir;
  const std::string master = dir.path();
  EXPECT_TRUE(ReadSetAside(master).empty());
  std::vector<SetAsideVersion> list = {{SetAsideReason::kPulled, 12, "Acme Chat"},
                                       {SetAsideReason::kFailed, 3, "Acme Chat"},
                                       {SetAsideReason::kPulled, 5, "Quvelta"}};
  ASSERT_TRUE(WriteSetAside(master, list));
  EXPECT_EQ(ReadSetAside(master), list);
  EXPECT_TRUE(IsSetAside(list, "Acme Chat", 3));
  EXPECT_FALSE(IsSetAside(list, "Acme Chat", 5));
  EXPECT_EQ(SetAsideListText(list, "Acme Chat"), "3 12");
  EXPECT_EQ(SetAsideListText(list, "Other"), "");
  // An empty list leaves no file.
  ASSERT_TRUE(WriteSetAside(master, {}));
  EXPECT_FALSE(fs::exists(master + "/" + kSetAsideFile));
}

TEST(SetAsideTest, LinesThatDoNotReadAreSkipped) {
  qv::testing::TempDir dir;
  const std::string master = dir.path();
  std::ofstream(master + "/" + kSetAsideFile) << "pulled 2 App\n"
                                              << "dropped 3 App\n"      // no such reason
                                              << "failed 04 App\n"      // a leading zero
                                              << "failed -4 App\n"      // a sign
                                              << "failed 4\n"           // no name
                                              << "pulled 5 A\x1b[2J\n"  // an escape in the name
                                              << "pulled 2 App\n"       // twice
                                              << "failed 6 App\n";
  std::vector<SetAsideVersion> want = {{SetAsideReason::kPulled, 2, "App"},
                                       {SetAsideReason::kFailed, 6, "App"}};
  EXPECT_EQ(ReadSetAside(master), want);
}

TEST(SetAsideTest, APlantedListIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  qv::testing::TempDir dir;
  const std::string master = dir.path();
  const std::string path = master + "/" + kSetAsideFile;
  // Another user's list could keep the good version from starting.
  std::ofstream(path) << "pulled 2 App\n";
  ASSERT_EQ(chown(path.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  EXPECT_TRUE(ReadSetAside(master).empty());
  // A link to a list elsewhere counts no more.
  fs::remove(path);
  std::ofstream(master + "/elsewhere") << "pulled 2 App\n";
  fs::create_symlink(master + "/elsewhere", path);
  EXPECT_TRUE(ReadSetAside(master).empty());
}

TEST(SetAsideTest, AStartPassesOverSetAsideVersions) {
  qv::testing::TempDir dir;
  const std::string master = dir.path();
  for (const char* name : {"Quvelta-App-1-complete", "Quvelta-App-2-complete",
                           "Quvelta-App-3-complete", "Quvelta-Other-9-complete"}) {
    fs::create_directory(master + "/" + name);
  }
  chmod(master.c_str(), 0755);
  EXPECT_EQ(PickStartableFolder(master, "App"), "Quvelta-App-3-complete");
  ASSERT_TRUE(WriteSetAside(master, {{SetAsideReason::kPulled, 3, "App"},
                                     {SetAsideReason::kFailed, 2, "App"},
                                     {SetAsideReason::kPulled, 1, "Other"}}));
  EXPECT_EQ(PickStartableFolder(master, "App"), "Quvelta-App-1-complete");
  ASSERT_TRUE(WriteSetAside(master, {{SetAsideReason::kPulled, 1, "App"},
                                     {SetAsideReason::kPulled, 2, "App"},
                                     {SetAsideReason::kPulled, 3, "App"}}));
  EXPECT_EQ(PickStartableFolder(master, "App"), std::nullopt);
}

}  // namespace
}  // namespace qv
