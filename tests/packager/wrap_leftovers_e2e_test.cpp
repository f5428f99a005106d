// A wrap that does not finish leaves nothing behind: not on a full disk
// (a small tmpfs in a mount namespace of its own, as --out's folder or as
// TMPDIR), not when it is interrupted (SIGINT, SIGTERM) while jlink runs or
// while it compresses the runtime. No scratch folder stays in TMPDIR, no half-made
// bundle at --out, and the next wrap to the same --out works.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/wrapper/app_project_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

constexpr char kHello[] = R"(package com.example;

public class Hello {
  public static void main(String[] args) {
    System.out.println("Hello, world!");
  }
}
)";

class WrapLeftoversTest : public AppProjectTest {
 protected:
  void SetUp() override {
    AppProjectTest::SetUp();
    if (IsSkipped()) return;
    MakeProject("src/com/example/Hello.java", kHello, "com.example.Hello");
    fs::create_directories(work_ + "/tmp");
  }

  std::vector<std::string> WrapArgs(std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "wrap",  "--input", "libs",     "--main-jar", "hello.jar",     "--app-name", "Hello",
        "--key", "app.key", "--preset", "0",          "--app-version", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  RunOptions Options() {
    RunOptions options;
    options.cwd = work_;
    options.env = {"TMPDIR=" + work_ + "/tmp"};
    options.timeoutSeconds = 240;
    return options;
  }

  // The packager's scratch folders left in TMPDIR.
  std::vector<std::string> LeftInTmp() {
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(work_ + "/tmp")) {
      left.push_back(e.path().string());
    }
    return left;
  }

  void WrapWorks() {
    RunResult r = RunProgram(Packager(), WrapArgs({"--out", "dist/Hello.app"}), Options());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Exists(work_ + "/dist/Hello.app/Contents/Info.plist"));
    EXPECT_TRUE(LeftInTmp().empty());
  }
};

TEST_F(WrapLeftoversTest, FullDiskLeavesNothingAndNamesTheFile) {
  if (RunProgram("/usr/bin/unshare", {"--mount", "true"}, Options()).status != 0) {
    GTEST_SKIP() << "no mount namespaces here";
  }
  fs::create_directories(work_ + "/small");
  // In a mount namespace of its own: a 2 MB tmpfs at small/, the wrap, what
  // it left there, then the same wrap with room enough.
  const char* script =
      "set -u; mount -t tmpfs -o size=2m tmpfs small || exit 99; "
      "\"$@\" >out1 2>err1; echo \"status=$?\"; find small -mindepth 1; ls tmp; "
      "mount -o remount,size=400m small && \"$@\" >out2 2>err2; echo \"again=$?\"";
  struct Case {
    const char* name;
    const char* tmpdir;  // below the working folder
    const char* out;
    const char* message;
  };
  const Case cases[] = {
      {"a full --out folder", "tmp", "small/dist/Hello.app",
       "cannot write small/dist/Hello.app/Contents/MacOS/Hello: No space left on device"},
      {"a full TMPDIR", "small", "dist/Hello.app", "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {
        "--mount", "sh", "-c", script, "sh", "env", "TMPDIR=" + work_ + "/" + c.tmpdir, Packager()};
    std::vector<std::string> wrap = WrapArgs({"--out", c.out, "--no-runtime-cache"});
    args.insert(args.end(), wrap.begin(), wrap.end());
    RunResult r = RunProgram("/usr/bin/unshare", args, Options());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Nothing in the tmpfs, nothing in TMPDIR: only the two status lines.
    EXPECT_EQ(r.out, "status=1\nagain=0\n") << ReadFile(work_ + "/err1");
    EXPECT_TRUE(Contains(ReadFile(work_ + "/err1"), c.message)) << ReadFile(work_ + "/err1");
    fs::remove_all(work_ + "/dist");
  }
}

// A runtime cache that cannot take the runtime costs one warning line: the
// wrap goes on and writes the bundle, and the cache holds nothing half made.
TEST_F(WrapLeftoversTest, RuntimeCacheThatCannotBeWrittenWarnsOnceAndTheWrapGoesOn) {
  if (RunProgram("/usr/bin/unshare", {"--mount", "true"}, Options()).status != 0) {
    GTEST_SKIP() << "no mount namespaces here";
  }
  std::ofstream(work_ + "/plain") << "a file\n";
  fs::create_directories(work_ + "/small");
  const char* script =
      "set -u; mount -t tmpfs -o size=2m tmpfs small || exit 99; "
      "\"$@\" >out1 2>err1; echo \"status=$?\"; find small -mindepth 2";
  struct Case {
    const char* name;
    const char* cache;
    const char* why;
  };
  const Case cases[] = {
      {"a full cache", "small/cache", "(No space left on device)"},
      {"a cache below a plain file", "plain/cache", "(Not a directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--mount", "sh", "-c", script, "sh", Packager()};
    std::vector<std::string> wrap =
        WrapArgs({"--out", "dist/Hello.app", "--runtime-cache", c.cache});
    args.insert(args.end(), wrap.begin(), wrap.end());
    RunResult r = RunProgram("/usr/bin/unshare", args, Options());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string err = ReadFile(work_ + "/err1");
    // The status line and nothing below the cache folder in the tmpfs.
    EXPECT_EQ(r.out, "status=0\n") << err;
    std::string warning = std::string("packager wrap: warning: the runtime cache ") + c.cache +
                          " cannot be written " + c.why +
                          "; the runtime was made without it, and the next packaging makes it "
                          "again: make room there, or give --runtime-cache DIR or "
                          "--no-runtime-cache\n";
    EXPECT_TRUE(Contains(err, warning)) << err;
    EXPECT_EQ(err.find("warning"), err.rfind("warning")) << "one warning line:\n" << err;
    EXPECT_TRUE(Exists(work_ + "/dist/Hello.app/Contents/Info.plist"));
    EXPECT_TRUE(LeftInTmp().empty());
    fs::remove_all(work_ + "/dist");
  }
  EXPECT_EQ(ReadFile(work_ + "/plain"), "a file\n");
}

TEST_F(WrapLeftoversTest, InterruptedWrapLeavesNothing) {
  struct Case {
    const char* name;
    int signal;
    const char* step;  // the progress line after which the signal comes
  };
  const Case cases[] = {
      {"SIGINT while jlink runs", SIGINT, "making the runtime with jlink"},
      {"SIGTERM while jlink runs", SIGTERM, "making the runtime with jlink"},
      {"SIGINT while the runtime is compressed", SIGINT, "compressing the runtime"},
      {"SIGTERM while the runtime is compressed", SIGTERM, "compressing the runtime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options = Options();
    bool sent = false;
    options.whileRunning = [&](pid_t pid, const std::string&, const std::string& errPath) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (std::chrono::steady_clock::now() < deadline) {
        if (Contains(ReadFile(errPath), c.step)) {
          // Only the packager, not its process group: jlink goes on.
          sent = kill(pid, c.signal) == 0;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    RunResult r = RunProgram(Packager(),
                             WrapArgs({"--out", "dist/Hello.app", "--no-runtime-cache"}), options);
    ASSERT_TRUE(sent) << r.err;
    EXPECT_EQ(r.status, -1) << "ended by the signal\n" << r.out << r.err;
    // A jlink still running when its folder was removed has nothing to write into.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> left = LeftInTmp();
    EXPECT_TRUE(left.empty()) << left.front() << " ... " << left.back() << " (" << left.size()
                              << ")\n"
                              << r.err;
    fs::remove_all(work_ + "/tmp");
    fs::create_directories(work_ + "/tmp");
    EXPECT_FALSE(Exists(work_ + "/dist"));
  }
  WrapWorks();
}

}  // namespace
}  // namespace qv::wrappertest
