// Going back by itself, for real: a site made by "packager publish" and
// served by nginx, a bundle of version 1 whose updater installs version 2,
// and starts in the sandbox. A version 2 whose main throws fails two starts
// in a row and is set aside: the third start runs version 1 (which the
// updates API tells it came back from 2), in-process and spawned, the
// updater does not install 2 again, and version 3 is installed once it is
// published. A launcher whose command line names version 2's jar fails the
// same way and then runs version 1's. Starts that fail because the disk is
// full do not count. A version 2 that does good work and then ends with
// System.exit(3) is the user's own end, not a failed start: it stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/update/update_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

// The application: prints its arguments (its version) and what the updates
// API says it came back from, then does what `tail` says.
std::string Hello(const std::string& tail) {
  return R"(public class Hello {
  public static void main(String[] args) throws Exception {
    for (String a : args) System.out.println("running=" + a);
    String from;
    try {
      from = String.valueOf(
          Class.forName("quvelta.component.Updates").getMethod("revertedFrom").invoke(null));
    } catch (ReflectiveOperationException e) {
      from = "no api";
    }
    System.out.println("reverted=" + from);
    System.out.println("classpath=" + System.getProperty("java.class.path"));
    System.out.flush();
)" + tail + R"(
  }
}
)";
}

class RevertTest : public UpdateTest {
 public:
  // libs/hello.jar made anew from `source`.
  void Compile(const std::string& source) {
    std::ofstream(work_ + "/Hello.java") << source;
    Must(JdkTool("javac"), {"-d", "classes", "Hello.java"});
    Must(JdkTool("jar"),
         {"--create", "--file", "libs/hello.jar", "--main-class", "Hello", "-C", "classes", "."});
  }

  // Version 1 installed and run by a bundle made with `params`, version 2
  // of `source` published and installed by its updater.
  void InstallTwo(const std::string& source, const std::vector<std::string>& params) {
    Compile(Hello(""));
    Publish("1");
    std::vector<std::string> more;
    for (const std::string& p : params) more.insert(more.end(), {"--param", p});
    WrapV1(false, "", "dist/Hello.app", more);
    StartRuns("1");
    WaitForUpdaters(1);
    Compile(source);
    Publish("2");
    StartRuns("1");
    std::string logs = WaitForUpdaters(2);
    ASSERT_TRUE(Contains(logs, "[Update] Installed application Hello 2")) << logs;
  }

  RunResult Start() {
    RunResult r = Run(work_ + "/dist/Hello.app/Contents/MacOS/Hello", {});
    WaitForClassDataDumps(Master());
    return r;
  }

  // The application's launcher, started on version 2's jar.
  RunResult Launch() {
    if (!fs::exists(work_ + "/launcher")) {
      Must(Packager(), {"launcher", "--app-name", "Hello", "--out", "launcher"});
    }
    RunResult r = Run(work_ + "/launcher",
                      {"-cp", Master() + "/Quvelta-Hello-2-complete/hello.jar", "Hello", "vL"});
    WaitForClassDataDumps(Master());
    return r;
  }
};

TEST_F(RevertTest, ALauncherOnAVersionThatFailsItsStartsRunsTheOneBefore) {
  InstallTwo(Hello("    throw new IllegalStateException(\"version 2 is broken\");"), {});
  if (HasFatalFailure()) return;
  for (int start = 1; start <= 2; ++start) {
    RunResult r = Launch();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "version 2 is broken")) << r.err;
    EXPECT_TRUE(Contains(r.out, start == 1 ? "1 of 2 failed starts in a row"
                                           : "[Revert] Version 2 is set aside on this machine"))
        << r.out;
  }
  RunResult third = Launch();
  EXPECT_EQ(third.status, 0) << third.out << third.err;
  EXPECT_TRUE(Contains(third.out, "classpath=" + Master() + "/Quvelta-Hello-1-complete/hello.jar\n"))
      << third.out;
  EXPECT_TRUE(Contains(third.out, "Quvelta-Hello-2-complete, which is not to start")) << third.out;
  // The bundle's own start runs version 1 too.
  StartRuns("1");
  WaitForUpdaters(3);
}

TEST_F(RevertTest, AVersionWhoseMainThrowsIsSetAsideAndTheOneBeforeRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> params;
  } cases[] = {{"in-process", {}}, {"spawned", {"force_spawn=true"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLibrary();
    fs::remove_all(work_ + "/site");
    fs::create_directories(work_ + "/site");
    InstallTwo(Hello("    throw new IllegalStateException(\"version 2 is broken\");"), c.params);
    if (HasFatalFailure()) return;

    RunResult first = Start();
    EXPECT_EQ(first.status, 1) << first.out << first.err;
    EXPECT_TRUE(Contains(first.out, "running=v2\n")) << first.out;
    EXPECT_TRUE(Contains(first.err, "version 2 is broken")) << first.err;
    EXPECT_TRUE(Contains(first.out, "1 of 2 failed starts in a row")) << first.out;
    WaitForUpdaters(3);

    RunResult second = Start();
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_TRUE(Contains(second.out, "running=v2\n")) << second.out;
    EXPECT_TRUE(Contains(second.out,
                         "[Revert] Version 2 is set aside on this machine after 2 failed starts "
                         "in a row, the last: "))
        << second.out;
    WaitForUpdaters(4);

    // The third start runs version 1, says why, and the application knows.
    RunResult third = StartRuns("1");
    EXPECT_TRUE(Contains(third.out, "reverted=2\n")) << third.out;
    EXPECT_TRUE(Contains(third.out, "[Revert] Version 2 is set aside on this machine (2 failed "
                                    "starts in a row"))
        << third.out;
    std::string logs = WaitForUpdaters(5);
    EXPECT_TRUE(Contains(logs, "The application 2 of the release is set aside on this machine: "
                               "it is not installed again"))
        << logs;
    // Neither the updater nor the start removed the way back or the version.
    EXPECT_TRUE(fs::is_directory(Master() + "/Quvelta-Hello-1-complete"));
    RunResult fourth = StartRuns("1");
    EXPECT_FALSE(Contains(fourth.out, "running=v2\n")) << fourth.out;
    WaitForUpdaters(6);

    // A newer version is installed and runs.
    Compile(Hello(""));
    Publish("3");
    StartRuns("1");
    logs = WaitForUpdaters(7);
    EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 3")) << logs;
    RunResult newer = StartRuns("3");
    EXPECT_TRUE(Contains(newer.out, "reverted=-1\n")) << newer.out;
    WaitForUpdaters(8);
  }
}

// Good work for longer than the start window (shortened to 2 s for the
// test; the default is 20 s), then the application's own exit status 3.
TEST_F(RevertTest, AVersionThatEndsWithItsOwnStatusAfterGoodWorkStays) {
  InstallTwo(Hello("    Thread.sleep(4000);\n    System.exit(3);"), {"start_window_seconds=2"});
  if (HasFatalFailure()) return;
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    RunResult r = Start();
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "running=v2\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "reverted=-1\n")) << r.out;
    EXPECT_FALSE(Contains(r.out, "set aside")) << r.out;
    WaitForUpdaters(2 + static_cast<size_t>(start));
  }
}

// Version 2 fails: while the file "fill" is in its working folder it first
// fills the master folder's disk (a small tmpfs in this test's own mount
// namespace, so this test runs last), which is not the version's fault.
// Those starts do not count: once the disk has room again, the next
// failure is the first of the row.
TEST_F(RevertTest, StartsThatFailOnAFullDiskDoNotCount) {
  InstallTwo(Hello(R"(    java.nio.file.Path jar =
        java.nio.file.Paths.get(System.getProperty("java.class.path").split(":")[0]);
    java.nio.file.Path data = jar.getParent().getParent().resolve("data.bin");
    if (java.nio.file.Files.exists(java.nio.file.Paths.get("fill"))) {
      try (java.io.OutputStream out = java.nio.file.Files.newOutputStream(data)) {
        byte[] block = new byte[1 << 20];
        for (int i = 0; i < 64; i++) out.write(block);
      }
    }
    throw new IllegalStateException("version 2 is broken");)"),
             {});
  if (HasFatalFailure()) return;
  OnASmallDisk(Master(), work_ + "/installed", 16u << 20);
  if (HasFatalFailure()) return;
  std::ofstream(work_ + "/fill") << "";
  RunResult full = Start();
  EXPECT_EQ(full.status, 1) << full.out << full.err;
  EXPECT_TRUE(Contains(full.out, "running=v2\n")) << full.out;
  EXPECT_TRUE(Contains(full.err, "No space left on device")) << full.err;
  EXPECT_TRUE(Contains(full.out, "[Revert] The start of version 2 is not counted: the disk is full"))
      << full.out;
  // Still full: whatever this start comes to, nothing is counted.
  RunResult still = Start();
  EXPECT_NE(still.status, 0) << still.out << still.err;
  EXPECT_FALSE(Contains(still.out, "failed starts in a row")) << still.out;

  fs::remove(work_ + "/fill");
  fs::remove(Master() + "/data.bin");
  RunResult room = Start();
  EXPECT_EQ(room.status, 1) << room.out << room.err;
  EXPECT_TRUE(Contains(room.out, "running=v2\n")) << room.out;
  EXPECT_TRUE(Contains(room.out, "1 of 2 failed starts in a row")) << room.out;
}

}  // namespace
}  // namespace qv::wrappertest
