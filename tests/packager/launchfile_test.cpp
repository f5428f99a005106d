// packager launchfile: every option lands in its field, and fields a format
// version does not carry are refused instead of being lost.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "common/helpers.h"
#include "gtest/gtest.h"
#include "launch/launch_file.h"

#include "tests/support/java_tools.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using testsupport::BuildDir;

// The command goes through a shell, so callers quote values with spaces themselves. A child that
// did not exit normally gives -1, which no caller can take for success.
int Packager(const std::string& arguments) {
  std::string command =
      ShellQuote(BuildDir() + "/packager/packager") + " launchfile " + arguments + " 2>/dev/null";
  int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PackagerLaunchfile, WritesEveryField) {
  std::string out = BuildDir() + "/testtmp/launchfile_test.QuveltaLaunch";
  fs::create_directories(fs::path(out).parent_path());
  // The quoted '-x y' reaches the packager as one argument that starts with a dash and holds a
  // space; it must be taken as the value of --arg. The two --classpath options must add up in the
  // order given.
  ASSERT_EQ(Packager("--out " + ShellQuote(out) +
                     " --class a.Main --app-name 'My App' --on-update a.Update --icns app.icns"
                     " --url-required --xmx 512 --xms 64 --classpath lib/a.jar --classpath b.jar"
                     " --arg '-x y' --compat-class a.Compat --post-install a.Post"
                     " --pre-uninstall a.Pre --jvm-option -Dk=v --must-fork"),
            0);
  std::optional<LaunchFile> f = ReadLaunchFile(out);
  ASSERT_TRUE(f);
  // No --format-version was given, so 6 is the version written by default.
  EXPECT_EQ(f->version, 6);
  EXPECT_EQ(f->mainClass, "a.Main");
  EXPECT_EQ(f->classOnUpdate, "a.Update");
  EXPECT_EQ(f->appName, "My App");
  EXPECT_EQ(f->osIcns, "app.icns");
  EXPECT_TRUE(f->urlRequired);
  // --xmx and --xms get different numbers, so a mix-up of the two fields would show.
  EXPECT_EQ(f->jvmMemOld, 512);
  EXPECT_EQ(f->jvmStackOld, 64);
  EXPECT_EQ(f->classpath, (std::vector<std::string>{"lib/a.jar", "b.jar"}));
  EXPECT_EQ(f->extraArgs, (std::vector<std::string>{"-x y"}));
  EXPECT_EQ(f->jreCompatibilityClass, "a.Compat");
  EXPECT_EQ(f->postInstallClass, "a.Post");
  EXPECT_EQ(f->preUninstallClass, "a.Pre");
  EXPECT_EQ(f->appJvmOptions, (std::vector<std::string>{"-Dk=v"}));
  EXPECT_EQ(f->mustFork, true);

  // Writes over the version 6 file, so the compatibility class stored there must be gone
  // afterwards.
  ASSERT_EQ(Packager("--out " + ShellQuote(out) + " --class a.Main --format-version 2"), 0);
  f = ReadLaunchFile(out);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->version, 2);
  EXPECT_FALSE(f->jreCompatibilityClass);
  fs::remove(out);
}

TEST(PackagerLaunchfile, RefusesWhatItCannotWrite) {
  std::string out = BuildDir() + "/testtmp/launchfile_refused.QuveltaLaunch";
  // Two fields that the asked format version does not carry, a memory size that is no number, and
  // a missing --class.
  for (const char* arguments : {"--class a.Main --format-version 4 --jvm-option -Dk=v",
                                "--class a.Main --format-version 2 --compat-class a.C",
                                "--class a.Main --xmx lots", "--app-name x"}) {
    SCOPED_TRACE(arguments);
    EXPECT_NE(Packager("--out " + ShellQuote(out) + " " + arguments), 0);
  }
  // All four commands name the same output file, so one check after the loop covers each of them.
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace qv
