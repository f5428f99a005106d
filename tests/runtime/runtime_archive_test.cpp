// The install's question whether a runtime keeps its class-data archive,
// asked of the build's runtime (made with jlink --generate-cds-archive)
// with its archive whole, damaged, foreign and missing.
#include "runtime/runtime_archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/common/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Spit(const std::string& path, const std::string& bytes) {
  fs::remove(path);
  std::ofstream(path, std::ios::binary) << bytes;
}

// One copy of the runtime's home for every case; each case puts its own
// archive in place.
class RuntimeArchiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    fs::copy(Env("QV_TEST_RUNTIME") + "/Contents/Home", *dir_ / "home",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    original_ = new std::string(Slurp(Archive()));
  }
  static void TearDownTestSuite() {
    delete original_;
    delete dir_;
  }
  static std::string Home() { return *dir_ / "home"; }
  static std::string Archive() { return Home() + "/lib/server/classes.jsa"; }
  static std::string Java() { return Home() + "/bin/java"; }

  static testing::TempDir* dir_;
  static std::string* original_;
};
testing::TempDir* RuntimeArchiveTest::dir_ = nullptr;
std::string* RuntimeArchiveTest::original_ = nullptr;

TEST_F(RuntimeArchiveTest, TheArchiveJlinkMadeIsAccepted) {
  ASSERT_GT(original_->size(), 1u << 20) << "the build's runtime carries its archive";
  EXPECT_TRUE(RuntimeClassDataAccepted(Java()));
}

TEST_F(RuntimeArchiveTest, DamagedForeignAndMissingArchivesAreRefused) {
  const std::string& whole = *original_;
  auto flipped = [&whole](size_t at) {
    std::string bytes = whole;
    for (size_t i = at; i < at + 16 && i < bytes.size(); ++i)
      bytes[i] = static_cast<char>(~bytes[i]);
    return bytes;
  };
  struct Case {
    const char* name;
    std::function<void()> place;
  };
  const Case cases[] = {
      {"truncated to half", [&] { Spit(Archive(), whole.substr(0, whole.size() / 2)); }},
      {"cut by one page", [&] { Spit(Archive(), whole.substr(0, whole.size() - 4096)); }},
      {"empty", [&] { Spit(Archive(), ""); }},
      {"header byte changed", [&] { Spit(Archive(), flipped(100)); }},
      {"region bytes changed", [&] { Spit(Archive(), flipped(whole.size() / 2)); }},
      {"last bytes changed", [&] { Spit(Archive(), flipped(whole.size() - 16)); }},
      // Another runtime's archive, from the same JVM build: the system
      // JDK's, made for its own (larger) module image.
      {"from the full JDK",
       [&] { Spit(Archive(), Slurp(std::string(QV_JDK_HOME) + "/lib/server/classes.jsa")); }},
      {"missing", [&] { fs::remove(Archive()); }},
  };
  for (const Case& c : cases) {
    c.place();
    EXPECT_FALSE(RuntimeClassDataAccepted(Java())) << c.name;
  }
  Spit(Archive(), whole);
  EXPECT_TRUE(RuntimeClassDataAccepted(Java())) << "the whole archive again";
}

TEST_F(RuntimeArchiveTest, AJavaThatDoesNotRunRefuses) {
  EXPECT_FALSE(RuntimeClassDataAccepted(Home() + "/bin/no-such-java"));
  // A program that fails the way an old JVM fails on options it does not
  // know: with a status other than 0.
  EXPECT_FALSE(RuntimeClassDataAccepted("/bin/false"));
}

}  // namespace
}  // namespace qv
