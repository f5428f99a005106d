// The runtime the build makes: the bundle layout and what the system
// relies on from a runtime (java -version, lib/modules, a working
// bin/unpack200 on the runtime's own java, the bundle executable link).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/helpers.h"
#include "platform/bundle.h"
#include "tests/common/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

TEST(TestRuntime, HasTheBundleLayoutAndTheFilesTheSystemChecks) {
  std::string bundle = Env("QV_TEST_RUNTIME");
  std::string home = bundle + "/Contents/Home";
  ASSERT_TRUE(fs::is_directory(home)) << bundle;

  std::optional<std::string> version =
      RunAndCapture(ShellQuote(home + "/bin/java") + " -version 2>&1");
  ASSERT_TRUE(version);
  EXPECT_NE(version->find("version \"17."), std::string::npos) << *version;

  // A plain jlink image: its class library is the module image, and no
  // rt.jar has to be added for the installer to take it.
  EXPECT_TRUE(fs::is_regular_file(home + "/lib/modules"));
  EXPECT_FALSE(fs::exists(home + "/lib/rt.jar"));

  // One executable in Contents/MacOS, named by Info.plist, linking to the
  // runtime's launcher library by a relative target.
  std::vector<fs::path> entries(fs::directory_iterator(bundle + "/Contents/MacOS"), {});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(entries[0]));
  EXPECT_TRUE(fs::read_symlink(entries[0]).is_relative());
  EXPECT_TRUE(fs::equivalent(entries[0], home + "/lib/libjli.so"));
  EXPECT_EQ(platform::BundleExecutablePath(bundle), entries[0].string());
  EXPECT_TRUE(fs::exists(home + "/lib/server/libjvm.so"));
  EXPECT_TRUE(fs::exists(home + "/lib/jspawnhelper"));
}

TEST(TestRuntime, Unpack200UnpacksOnTheRuntimesOwnJava) {
  std::string home = Env("QV_TEST_RUNTIME") + "/Contents/Home";
  std::string pack200 = Env("QV_BUILD_DIR") + "/tools/unpack200/pack200";
  std::string jar = Env("QV_TEST_JARS") + "/a.jar";
  testing::TempDir dir;
  std::string packed = dir / "a.pack.gz", unpacked = dir / "a.jar";
  ASSERT_EQ(
      system((ShellQuote(pack200) + " " + ShellQuote(packed) + " " + ShellQuote(jar)).c_str()), 0);
  // The runtime's tool, with no java on the search path: it must use the
  // java beside it.
  std::string command = "env PATH=/nonexistent " + ShellQuote(home + "/bin/unpack200") + " " +
                        ShellQuote(packed) + " " + ShellQuote(unpacked);
  EXPECT_EQ(system(command.c_str()), 0);
  std::optional<std::string> out = RunAndCapture(ShellQuote(home + "/bin/java") + " -cp " +
                                                 ShellQuote(unpacked) + " com.example.Hello");
  EXPECT_EQ(out, "Hello, world");
}

}  // namespace
}  // namespace qv
