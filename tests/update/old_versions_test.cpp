#include "update/old_versions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/common/temp_dir.h"

namespace qv::update {
namespace {

namespace fs = std::filesystem;

TEST(OldVersionsTest, KeepsTheNewestTwoAndWhatARunningProcessUses) {
  qv::testing::TempDir dir;
  const std::string master = dir.path();
  for (const char* entry :
       {"Quvelta-Hello-1-complete", "Quvelta-Hello-2-complete", "Quvelta-Hello-3-complete",
        "Quvelta-Hello-10-complete", "Quvelta-Hello-4-complete", "Quvelta-HelloX-1-complete",
        "Quvelta-Mac64JRE-11-complete"}) {
    fs::create_directories(master + "/" + entry + "/lib");
    std::ofstream(master + "/" + entry + "/lib/app.jar") << "jar";
  }
  // This process holds a file of version 2 open, as a running JVM holds its
  // class path.
  std::ifstream held(master + "/Quvelta-Hello-2-complete/lib/app.jar");
  ASSERT_TRUE(FolderInUse(master + "/Quvelta-Hello-2-complete"));
  EXPECT_FALSE(FolderInUse(master + "/Quvelta-Hello-1-complete"));

  EXPECT_EQ(RemoveOldVersions(master, "Hello"), 2);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(master)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Quvelta-Hello-10-complete", "Quvelta-Hello-2-complete",
                                            "Quvelta-Hello-4-complete", "Quvelta-HelloX-1-complete",
                                            "Quvelta-Mac64JRE-11-complete"}));
  held.close();
  EXPECT_EQ(RemoveOldVersions(master, "Hello"), 1);
  EXPECT_FALSE(fs::exists(master + "/Quvelta-Hello-2-complete"));
}

}  // namespace
}  // namespace qv::update
