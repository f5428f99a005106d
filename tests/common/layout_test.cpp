// The names of the master folder, built by one module and read back by it.
#include "common/layout.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::layout {
namespace {

TEST(Layout, NamesAsInstallsAndServersSpellThem) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {MasterFolderName("Hello"), "Quvelta-Hello"},
      {VersionFolderName("Hello", 12), "Quvelta-Hello-12-complete"},
      {VersionFolderName("Mac64JRE", "00000000000"), "Quvelta-Mac64JRE-00000000000-complete"},
      {VersionFolderName(kComponentName, 8), "Quvelta-Quvelta-8-complete"},
      {ArchiveFileName("Mac64JRE", "17"), "Quvelta-Mac64JRE-17-archive.p2.l2"},
      {VersionFileName("Mac64JRE"), "Quvelta-Mac64JRE-version.txt"},
      {SplashFileName("Hello"), "Quvelta-Hello-splash.png"},
      {TempFolderName(1700000000, 3, "a1b2c3"), "QuveltaTemp-1700000000-3-a1b2c3-app"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Layout, VersionFoldersOfOneComponentOnly) {
  struct Case {
    const char* entry;
    const char* name;
    bool of;
  } cases[] = {
      {"Quvelta-Hello-3-complete", "Hello", true},
      {"Quvelta-Hello-30-complete", "Hello", true},
      {"Quvelta-HelloWorld-3-complete", "Hello", false},
      {"Quvelta-Hello-World-3-complete", "Hello", false},
      {"Quvelta-Hello-3-complete.plugin", "Hello", false},
      {"Quvelta-Hello--complete", "Hello", false},
      {"Quvelta-Hello-complete", "Hello", false},
      {"Quvelta-Hello-3x-complete", "Hello", false},
      {"QuveltaTemp-1-2-abc-app", "Hello", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsVersionFolderOf(c.entry, c.name), c.of) << c.entry;
}

TEST(Layout, FieldsOfAnEntry) {
  EXPECT_EQ(FolderNameField("Quvelta-Mac64JRE-100-complete"), "Mac64JRE");
  EXPECT_EQ(FolderNameField("Quvelta-App"), "");
  EXPECT_EQ(FolderVersion(VersionFolderName("App", 41)), 41);
  EXPECT_TRUE(IsTempFolderName(TempFolderName(1, 2, "xyz")));
  EXPECT_FALSE(IsTempFolderName("Quvelta-Temp-1"));
  EXPECT_TRUE(IsNoUpdateServerUrl(std::string(kNoUpdateServerUrl) + "/"));
  EXPECT_FALSE(IsNoUpdateServerUrl("http://updates.example/"));
}

}  // namespace
}  // namespace qv::layout
