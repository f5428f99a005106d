#include "common/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/helpers.h"
#include "common/log.h"
#include "common/runlog.h"
#include "tests/common/capture.h"
#include "tests/common/temp_dir.h"

namespace qv {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

void Touch(const std::string& path, const std::string& content = "x") {
  std::ofstream(path) << content;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(VersionFolderTest, FolderVersion) {
  struct Case {
    const char* name;
    long want;
  } cases[] = {
      {"Quvelta-Mac64JRE-100-complete", 100}, {"Quvelta-App-5", -1}, {"Quvelta-App", -1},
      {"Quvelta-App-x-complete", 0},          {"Q-A-12abc-c", 12},   {"Q-A--c", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderVersion(c.name), c.want) << c.name;
}

TEST(VersionFolderTest, PickFolderChoosesTheNewestExactName) {
  struct Case {
    std::vector<std::string> entries;
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {{"Quvelta-Mac64JRE-100-complete", "Quvelta-Mac64JRE-99-complete",
        "Quvelta-Mac64JRE-100-complete.plugin", "Quvelta-Mac64JRE64-200-complete"},
       "Mac64JRE",
       "Quvelta-Mac64JRE-100-complete"},
      {{"Other-Mac64JRE-7-complete"}, "Mac64JRE", "Other-Mac64JRE-7-complete"},
      {{"Quvelta-App-5"}, "App", std::nullopt},
      {{"Quvelta-app-9-complete", "ab"}, "App", std::nullopt},
      {{"Quvelta-App-3-complete", "Quvelta-App-12-complete", "QuveltaTemp-171-4-app"},
       "App",
       "Quvelta-App-12-complete"},
      {{}, "App", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& e : c.entries) stdfs::create_directory(dir / e);
    EXPECT_EQ(PickFolder(dir.path(), c.name), c.want) << c.name;
  }
  EXPECT_EQ(PickFolder("/nonexistent/folder", "App"), std::nullopt);
}

TEST(VersionFolderTest, EqualVersionsFirstListedWins) {
  TempDir dir;
  stdfs::create_directory(dir / "A-App-4-complete");
  stdfs::create_directory(dir / "B-App-4-complete");
  auto picked = PickFolder(dir.path(), "App");
  ASSERT_TRUE(picked);
  // Whatever the listing order is, the pick must be its first entry of the two.
  for (const auto& e : stdfs::directory_iterator(dir.path())) {
    EXPECT_EQ(*picked, e.path().filename().string());
    break;
  }
}

TEST(VersionFolderTest, PathsOfVersionTempAndLaunchPropertiesFolders) {
  EXPECT_EQ(VersionFolderPath("/m", "Quvelta", 1234), "/m/Quvelta-Quvelta-1234-complete");
  TempDir dir;
  std::string a = TempFolderPath(dir.path());
  std::string b = TempFolderPath(dir.path());
  // Same second, nothing created in between: the same name (2 entries: . and ..).
  if (a != b) b = TempFolderPath(dir.path());  // the second may have ticked over
  EXPECT_EQ(a, b);
  EXPECT_NE(a.find("/QuveltaTemp-"), std::string::npos);
  EXPECT_TRUE(a.ends_with("-2-app")) << a;
  stdfs::create_directory(a);
  EXPECT_TRUE(TempFolderPath(dir.path()).ends_with("-3-app"));
  std::string props = LaunchPropertiesPath(dir.path());
  EXPECT_NE(props.find("/QVLaunchProperties-"), std::string::npos);
  EXPECT_TRUE(props.ends_with("-3")) << props;
  EXPECT_TRUE(TempFolderPath(dir / "missing").ends_with("-0-app"));
}

TEST(FolderTest, EnsureFolder) {
  TempDir dir;
  std::string made = dir / "new";
  umask(022);
  EXPECT_EQ(EnsureFolder(made), 0);
  EXPECT_EQ(ModeOf(made), 0777u);
  chmod(made.c_str(), 0700);
  EXPECT_EQ(EnsureFolder(made), 0);
  EXPECT_EQ(ModeOf(made), 0700u) << "an existing folder keeps its mode";
  EXPECT_EQ(EnsureFolder(dir / "no/such/parent"), -1);
}

TEST(FolderTest, DeleteFolderEmptiesButNeverFollowsLinks) {
  TempDir dir;
  std::string victim = dir / "victim", other = dir / "other";
  stdfs::create_directories(victim + "/sub/deeper");
  stdfs::create_directories(other);
  Touch(victim + "/.a");
  Touch(victim + "/sub/deeper/f");
  Touch(other + "/keep");
  stdfs::create_directory_symlink(other, victim + "/link");
  stdfs::create_symlink(other + "/keep", victim + "/filelink");

  EXPECT_EQ(DeleteFolder(victim), 0);
  EXPECT_TRUE(stdfs::is_directory(victim));
  EXPECT_TRUE(stdfs::is_empty(victim));
  EXPECT_TRUE(stdfs::exists(other + "/keep"));

  // A link given as the folder itself is not walked into either.
  std::string linkToOther = dir / "linked";
  stdfs::create_directory_symlink(other, linkToOther);
  EXPECT_EQ(DeleteFolder(linkToOther), 1);
  EXPECT_TRUE(stdfs::exists(other + "/keep"));
  EXPECT_EQ(DeleteFolder(dir / "missing"), 1);
}

TEST(FolderTest, CopyFolderCopiesTreesAndFollowsLinks) {
  TempDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  stdfs::create_directories(src + "/a/b");
  std::string big(120000, 'q');  // more than two 50000-byte chunks
  Touch(src + "/a/b/big", big);
  Touch(src + "/top", "t");
  stdfs::create_symlink(src + "/top", src + "/alias");
  stdfs::create_directory(dst);
  EXPECT_EQ(CopyFolder(src, dst), 0);
  EXPECT_EQ(Slurp(dst + "/a/b/big"), big);
  EXPECT_EQ(Slurp(dst + "/alias"), "t");
  EXPECT_FALSE(stdfs::is_symlink(dst + "/alias"));
  EXPECT_EQ(CopyFolder(dir / "missing", dst), 1);

  if (geteuid() != 0) {  // root reads anything
    chmod((src + "/top").c_str(), 0);
    EXPECT_NE(CopyFolder(src, dst), 0);
  }
  CopyFile(src + "/a/b/big", dir / "single");
  EXPECT_EQ(Slurp(dir / "single"), big);
}

TEST(FolderTest, RenameFolderReplacesAnExistingTarget) {
  TempDir dir;
  std::string from = dir / "from", to = dir / "to";
  stdfs::create_directories(from);
  Touch(from + "/new");
  stdfs::create_directories(to + "/old/deep");
  Touch(to + "/old/deep/x");
  RenameFolder(from, to);
  EXPECT_FALSE(stdfs::exists(from));
  EXPECT_TRUE(stdfs::exists(to + "/new"));
  EXPECT_FALSE(stdfs::exists(to + "/old"));
}

TEST(FolderTest, RenameFolderFallsBackToACopyWhenRenamingKeepsFailing) {
  // A target inside a folder that cannot be written: rename and move fail
  // every round, and the copy fails too. Root ignores modes, so use a
  // target whose parent is a file instead.
  TempDir dir;
  std::string from = dir / "from";
  stdfs::create_directories(from);
  Touch(from + "/f");
  Touch(dir / "plainfile");
  auto c = testing::CaptureInChild([&] { RenameFolder(from, dir / "plainfile/target"); });
  EXPECT_NE(c.out.find("[Rename] [FAIL] Could not rename"), std::string::npos);
  EXPECT_NE(c.out.find("[Rename] Can do no better than a copy on this filesystem\n"),
            std::string::npos);
  EXPECT_NE(c.out.find("[Rename] Copy failed too! Severe filesystem issues.\n"), std::string::npos);
  EXPECT_TRUE(stdfs::exists(from + "/f")) << "the source is kept";
  size_t rounds = 0;
  for (size_t p = 0; (p = c.out.find("[Rename] Could not rename", p)) != std::string::npos; ++p)
    ++rounds;
  EXPECT_EQ(rounds, 10u);
}

TEST(FolderTest, ModeHelpers) {
  TempDir dir;
  std::string tree = dir / "tree";
  stdfs::create_directories(tree + "/bin");
  Touch(tree + "/bin/tool");
  chmod((tree + "/bin/tool").c_str(), 0600);
  stdfs::create_symlink("/etc/hostname", tree + "/link");
  mode_t etcMode = ModeOf("/etc/hostname");
  auto c = testing::CaptureInChild([&] { ChModTreeExec(tree); });
  EXPECT_NE(c.out.find("[ChMod] Executing chmod -R a+x \"" + tree + "\"\n"), std::string::npos);
  ChModTreeExec(tree);
  EXPECT_EQ(ModeOf(tree + "/bin/tool"), 0711u);
  ChModTree755(tree);
  EXPECT_EQ(ModeOf(tree + "/bin/tool"), 0755u);
  EXPECT_EQ(ModeOf("/etc/hostname"), etcMode) << "links are not followed";
  ChMod777(tree);
  EXPECT_EQ(ModeOf(tree), 0777u);
}

// Runs inside the sandbox: the user database's home is a throwaway folder.
TEST(SharedDirTest, ByInstallType) {
  auto home = UserHome();
  ASSERT_TRUE(home);
  ASSERT_NE(getenv("QV_SANDBOX_HOME"), nullptr) << "must run under tests/sandbox.sh";
  EXPECT_EQ(SharedDir("perm_all"), "/Library/Application Support");
  std::string userDir = *home + "/Library/Application Support";
  EXPECT_EQ(SharedDir("perm_user"), userDir);
  EXPECT_TRUE(stdfs::is_directory(userDir));
  auto c = testing::CaptureInChild([] { SharedDir("temp"); });
  EXPECT_NE(c.out.find("Temporary install\n"), std::string::npos);
  EXPECT_NE(c.out.find("HomeDir is " + *home + "\n"), std::string::npos);
  EXPECT_EQ(MasterFolder(userDir, "Acme Chat"), userDir + "/Quvelta-Acme Chat");
}

TEST(SharedDirTest, AUserWithoutHomeEndsTheProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user the database does not know";
  auto c = testing::CaptureInChild([] {
    if (setuid(54321) != 0) _exit(3);
    SharedDir("perm_user");
  });
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("ERROR: Unable to get shared dir!"), std::string::npos) << c.out;
}

TEST(RunLogTest, OpensANewFileInTheMasterFolder) {
  TempDir dir;
  std::string master = dir / "Quvelta-App";
  auto c = testing::CaptureInChild([&] {
    umask(022);
    OpenRunLog(master);
    LogLine("in the file\n");
    CloseLog();
  });
  EXPECT_EQ(ModeOf(master), 0777u);
  EXPECT_EQ(ModeOf(master + "/logs"), 0777u);
  std::vector<std::string> files;
  for (const auto& e : stdfs::directory_iterator(master + "/logs"))
    files.push_back(e.path().filename().string());
  ASSERT_EQ(files.size(), 1u);
  // Wrapper-YYYY-MM-DD-HH-MM-SS-mmm.log
  EXPECT_EQ(files[0].size(), std::string("Wrapper-2024-03-05-14-07-09-042.log").size()) << files[0];
  EXPECT_TRUE(files[0].starts_with("Wrapper-") && files[0].ends_with(".log"));
  EXPECT_NE(c.out.find("[Extractor] Logging to " + master + "/logs/" + files[0] + "\n"),
            std::string::npos);
  std::string text = Slurp(master + "/logs/" + files[0]);
  EXPECT_EQ(text.find("Logging to"), std::string::npos) << "that line precedes the file";
  EXPECT_NE(text.find("in the file\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("[Utils] Closing logging file.\n"));

  // A master folder that cannot be made: standard output only, no error.
  Touch(dir / "file");
  auto d = testing::CaptureInChild([&] {
    OpenRunLog(dir / "file/master");
    LogLine("still logging\n");
  });
  EXPECT_NE(d.out.find("still logging"), std::string::npos);
}

}  // namespace
}  // namespace qv
