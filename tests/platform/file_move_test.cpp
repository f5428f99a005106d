/*
 * Runs MoveItem on a small real tree and checks the disk afterwards: a rename, a refused move and
 * a move onto another file system. MakeTree builds an executable file and a link to it, and
 * ExpectTree looks for that same tree at the target after a move or at the source after a refusal.
 * Each test works in a temporary folder of its own.
 */
#include "platform/file_move.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/common/temp_dir.h"

namespace qv::platform {
namespace {

namespace stdfs = std::filesystem;

void MakeTree(const std::string& root) {
  stdfs::create_directories(root + "/bin");
  std::ofstream(root + "/bin/tool") << "#!/bin/sh\n";
  stdfs::permissions(root + "/bin/tool", stdfs::perms::owner_all);
  // The link text is relative, so it still resolves once the whole root has moved.
  stdfs::create_symlink("bin/tool", root + "/alias");
}

void ExpectTree(const std::string& root) {
  EXPECT_TRUE(stdfs::is_regular_file(root + "/bin/tool"));
  EXPECT_TRUE(stdfs::is_symlink(root + "/alias")) << "links stay links";
  EXPECT_NE(stdfs::status(root + "/bin/tool").permissions() & stdfs::perms::owner_exec,
            stdfs::perms::none);
}

TEST(FileMoveTest, RenamesWithinAFileSystem) {
  testing::TempDir dir;
  MakeTree(dir / "a");
  std::string error;
  ASSERT_TRUE(MoveItem(dir / "a", dir / "b", &error)) << error;
  EXPECT_FALSE(stdfs::exists(dir / "a"));
  ExpectTree(dir / "b");
}

TEST(FileMoveTest, RefusesAnExistingTargetAndKeepsTheSource) {
  testing::TempDir dir;
  MakeTree(dir / "a");
  stdfs::create_directory(dir / "b");
  std::string error;
  EXPECT_FALSE(MoveItem(dir / "a", dir / "b", &error));
  EXPECT_FALSE(error.empty());
  ExpectTree(dir / "a");
  EXPECT_FALSE(MoveItem(dir / "missing", dir / "c", nullptr));
}

TEST(FileMoveTest, CopiesAcrossFileSystems) {
  if (!stdfs::is_directory("/dev/shm")) GTEST_SKIP() << "no tmpfs to move across";
  testing::TempDir dir;
  char pattern[] = "/dev/shm/qvmove.XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  std::string other = pattern;
  MakeTree(dir / "a");
  std::string error;
  // The result is kept and asserted only after the cleanup, because a failed ASSERT returns and
  // would leave the folder in /dev/shm.
  bool moved = MoveItem(dir / "a", other + "/a", &error);
  if (moved) ExpectTree(other + "/a");
  stdfs::remove_all(other);
  ASSERT_TRUE(moved) << error;
  EXPECT_FALSE(stdfs::exists(dir / "a"));
}

}  // namespace
}  // namespace qv::platform
