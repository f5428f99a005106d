// packager extract of a runtime archive gives a runtime whose programs run:
// the archive format carries no modes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/helpers.h"
#include "tests/support/test_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testsupport::WriteFile;

// QV_BUILD_DIR must be set in the environment, since its value goes straight into the string.
std::string Packager() {
  return std::string(getenv("QV_BUILD_DIR")) + "/packager/packager";
}

// Both streams of the packager go to out.log in the current directory, so the echoed exit status
// is all that RunAndCapture gets to return. `args` reaches the shell as it is; a caller quotes
// what needs it.
int RunPackager(const std::string& args, std::string* output) {
  std::string command = ShellQuote(Packager()) + " " + args + " >out.log 2>&1; echo $?";
  std::string status = RunAndCapture(command).value_or("-1");
  *output = testsupport::ReadFile("out.log");
  return atoi(status.c_str());
}

// lstat looks at a link itself, not at its target. The mask drops the file type bits, and a
// missing file gives 0, which matches neither mode expected below.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PackagerExtractModes, RuntimeProgramsBecomeExecutable) {
  testing::TempDir dir;
  // The names in, out, rt.p2.l2 and out.log below are relative and must land in the temporary
  // folder.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const char* const programs[] = {"bin/java", "bin/keytool", "bin/jrunscript", "lib/jexec",
                                  "lib/jspawnhelper"};
  struct Case {
    const char* name;
    std::string home;  // below the archived folder
    bool runtime;
  } cases[] = {
      {"bundle layout", "Contents/Home", true},
      {"plain runtime home", "", true},
      // An application's folder with scripts in bin/ but no java is no
      // runtime: its modes are not the extraction's to change.
      {"no runtime", "app", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "in");
    fs::remove_all(dir / "out");
    std::string home = (dir / "in") + (c.home.empty() ? "" : "/" + c.home);
    fs::create_directories(home + "/bin");
    fs::create_directories(home + "/lib");
    for (const char* program : programs) {
      if (!c.runtime && program == std::string("bin/java")) continue;
      WriteFile(home + "/" + program, "#!/bin/sh\n");
    }
    WriteFile(home + "/lib/modules", "m");
    // A link in bin/ to a file that is no program: an extraction that set modes through links
    // would turn lib/modules into 0755, which the last check of the loop catches.
    fs::create_symlink("../lib/modules", home + "/bin/modules-link");
    std::string log;
    ASSERT_EQ(RunPackager("archive --out rt.p2.l2 in", &log), 0) << log;
    ASSERT_EQ(RunPackager("extract rt.p2.l2 out", &log), 0) << log;
    std::string extracted = (dir / "out") + (c.home.empty() ? "" : "/" + c.home);
    for (const char* program : programs) {
      if (!c.runtime && program == std::string("bin/java")) continue;
      EXPECT_EQ(ModeOf(extracted + "/" + program), c.runtime ? 0755u : 0644u) << program;
    }
    EXPECT_EQ(ModeOf(extracted + "/lib/modules"), 0644u) << "changed through a link";
  }
}

}  // namespace
}  // namespace qv
