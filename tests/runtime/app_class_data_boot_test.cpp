// The boot folder's jar: what unzip finds in it, and that it is written
// only when the folder's files change.
#include "runtime/app_class_data_boot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/child_process.h"
#include "tests/common/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// unzip's output and status for `args`.
std::pair<std::string, int> Unzip(const std::vector<std::string>& args) {
  platform::ChildOptions options;
  options.args = {"/usr/bin/unzip"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  // With no input of its own, unzip can't sit waiting on the test's terminal.
  options.input = platform::ChildStream::kNull;
  // Errors share the output's pipe, so a warning from unzip also breaks a comparison of the text.
  options.output = options.errors = platform::ChildStream::kPipe;
  platform::Child child = platform::StartChild(options);
  EXPECT_TRUE(child.started());
  // Read to the end before waiting: a child blocked on a full pipe would never exit.
  std::string out = child.ReadOutput();
  platform::ChildEnd end = platform::WaitForChild(child.pid());
  // An end by signal gives -1, which can't pass for the 0 the tests expect.
  return {out, end.exited ? end.exitStatus : -1};
}

struct stat StatOf(const std::string& path) {
  // Zeroed first, so a failed stat hands back zeros, not stray memory.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

class BootClassesJarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    classes_ = dir_ / "a folder/updates";
    cache_ = dir_ / "cache";
    // Made here because BootClassesJar is expected to fail when its cache folder doesn't exist.
    fs::create_directories(cache_);
    // The length is given because a NUL is the fifth of the six bytes; without it the string would
    // stop at four.
    Write(classes_ + "/quvelta/component/Updates.class", std::string("\xca\xfe\xba\xbe\0x", 6));
    Write(classes_ + "/quvelta/component/Updates$1.class", "inner");
    Write(classes_ + "/empty", "");
    // The target exists, so the entry is left out for being a link, not for dangling.
    fs::create_symlink("/etc/passwd", classes_ + "/quvelta/link.class");
  }
  std::string Jar() {
    std::string why;
    std::optional<std::string> jar = BootClassesJar(cache_, classes_, why);
    EXPECT_TRUE(jar) << why;
    return jar.value_or("");
  }
  qv::testing::TempDir dir_;
  std::string classes_, cache_;
};

TEST_F(BootClassesJarTest, HoldsTheFolderFilesInNameOrderAndNoLinks) {
  std::string jar = Jar();
  EXPECT_EQ(fs::path(jar).parent_path(), fs::path(cache_));
  EXPECT_EQ(StatOf(jar).st_mode & 0777, 0600u);
  auto [names, listed] = Unzip({"-Z1", jar});
  EXPECT_EQ(listed, 0);
  // Byte order: '$' (0x24) sorts before '.' (0x2e), so the inner class comes first.
  EXPECT_EQ(names,
            "empty\nquvelta/component/Updates$1.class\nquvelta/component/Updates.class\n");
  // Every entry's CRC and size as unzip checks them.
  EXPECT_EQ(Unzip({"-tq", jar}).second, 0);
  EXPECT_EQ(Unzip({"-p", jar, "quvelta/component/Updates.class"}).first,
            std::string("\xca\xfe\xba\xbe\0x", 6));
}

TEST_F(BootClassesJarTest, IsRewrittenOnlyWhenTheFilesChange) {
  std::string jar = Jar();
  struct stat made = StatOf(jar);
  EXPECT_EQ(Jar(), jar);
  struct stat again = StatOf(jar);
  // A jar replaced by a new file would show another inode; one rewritten in place, another time.
  EXPECT_EQ(again.st_ino, made.st_ino) << "the same files leave the jar untouched";
  EXPECT_EQ(again.st_mtim.tv_nsec, made.st_mtim.tv_nsec);

  Write(classes_ + "/quvelta/component/Updates$1.class", "inner, changed");
  EXPECT_EQ(Jar(), jar);
  // The path stays the same, but a new file stands behind it.
  EXPECT_NE(StatOf(jar).st_ino, made.st_ino);
  EXPECT_EQ(Unzip({"-p", jar, "quvelta/component/Updates$1.class"}).first, "inner, changed");

  // A damaged jar is made again.
  std::ofstream(jar, std::ios::binary | std::ios::in | std::ios::out).write("XX", 2);
  // The two bytes overwrote the zip's leading "PK" and left its length and the source files alone,
  // so only the jar itself can give the damage away.
  EXPECT_EQ(Jar(), jar);
  EXPECT_EQ(Unzip({"-tq", jar}).second, 0);
}

TEST_F(BootClassesJarTest, AFolderThatCannotBeReadGivesNone) {
  std::string why;
  EXPECT_FALSE(BootClassesJar(cache_, dir_ / "missing", why));
  EXPECT_NE(why.find("missing"), std::string::npos) << why;
  // The classes are readable here, so the failure comes from the cache folder alone.
  EXPECT_FALSE(BootClassesJar(dir_ / "no cache", classes_, why));
  EXPECT_NE(why.find("cannot be written"), std::string::npos) << why;
}

}  // namespace
}  // namespace qv
