// InitJREBundle on a copy of the project's real runtime bundle: afterwards
// the runtime runs from the alias folder and from the bundle, and the
// bundle's executable loads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/helpers.h"
#include "platform/bundle.h"
#include "runtime/jre_bundle.h"
#include "tests/support/test_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Java prints its version on standard error, hence the 2>&1. If the command yields no output at
// all, the result is empty, so the callers' search for the version text finds nothing and their
// expectation fails.
std::string VersionOutput(const std::string& java) {
  return RunAndCapture(ShellQuote(java) + " -version 2>&1").value_or("");
}

TEST(JreBundleE2eTest, PreparedRuntimeRunsAndLoads) {
  const char* runtime = getenv("QV_TEST_RUNTIME");
  ASSERT_TRUE(runtime && fs::exists(runtime)) << "the project's runtime is not built";
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string b = dir / "Quvelta-Mac64JRE-17-complete.plugin";
  // Links are copied as links: followed, they would become separate files and the preparation
  // would meet a different layout.
  fs::copy(runtime, b, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  const std::string a = InitJREBundle(b);
  ASSERT_EQ(a, dir / "Quvelta-Mac64JRE-17-complete");

  EXPECT_TRUE(fs::is_regular_file(a + "/lib/modules"));
  EXPECT_EQ(fs::read_symlink(b + "/Contents/Home").string(), a);
  for (const std::string& java : {a + "/bin/java", LocateJava(b)}) {
    EXPECT_NE(VersionOutput(java).find("version \"17"), std::string::npos) << java;
  }
  struct stat st {};
  ASSERT_EQ(stat((a + "/lib/jspawnhelper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);

  std::optional<std::string> executable = platform::BundleExecutablePath(b);
  ASSERT_TRUE(executable.has_value());
  // Canonical paths are compared because links may lie between the bundle's executable and the
  // library in the alias folder.
  EXPECT_EQ(fs::canonical(*executable), fs::canonical(a + "/lib/libjli.so"));
  std::string error;
  EXPECT_TRUE(platform::LoadBundleExecutable(b, error)) << error;

  const std::string unpack200 = LocateUnpack200(b);
  EXPECT_EQ(unpack200, b + "/Contents/Home/bin/unpack200");
  // LocateUnpack200 returns the path whether or not the tool exists, and Java has shipped without
  // it since 14, so the mode is checked only when the file is there.
  if (fs::exists(unpack200)) {
    ASSERT_EQ(stat(unpack200.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
}

}  // namespace
}  // namespace qv
