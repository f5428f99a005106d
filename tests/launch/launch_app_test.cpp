// Launch assembly and dispatch: the pure parts and the paths that end the
// process, which run anywhere (the real launches: launch_app_jvm_test.cpp).
#include "launch/launch_app.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/helpers.h"
#include "common/process.h"
#include "gtest/gtest.h"
#include "launch/launch_file.h"
#include "launch/launch_properties.h"
#include "platform/run_loop.h"
#include "platform/url_socket.h"
#include "tests/common/temp_dir.h"
#include "tests/launch/launch_fixture.h"
#include "ui/url_handler.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using namespace launchtest;

using testing::TempDir;
// ---------------------------------------------------------------------------
// BuildSpawnArgs
// ---------------------------------------------------------------------------

TEST(BuildSpawnArgs, OrderAndClassPath) {
  struct Case {
    std::vector<std::string> classPath;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {"/j/java", "-Xmx1m", "-Dx=y", "a.Main", "props", "arg"}},
      {{"/a"}, {"/j/java", "-Xmx1m", "-Dx=y", "-cp", "/a", "a.Main", "props", "arg"}},
      {{"/a", "/b"}, {"/j/java", "-Xmx1m", "-Dx=y", "-cp", "/a:/b", "a.Main", "props", "arg"}},
      // Entries that join to nothing give no "-cp" pair.
      {{""}, {"/j/java", "-Xmx1m", "-Dx=y", "a.Main", "props", "arg"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        BuildSpawnArgs("/j/java", "a.Main", {"-Xmx1m", "-Dx=y"}, c.classPath, {"props", "arg"}),
        c.expected);
  }
}

TEST(BuildSpawnArgs, Limits) {
  std::vector<std::string> many(1200, "x");
  std::vector<std::string> args = BuildSpawnArgs("java", "Main", many, {}, many);
  ASSERT_EQ(args.size(), 1000u);
  EXPECT_EQ(args[0], "java");
  EXPECT_EQ(args[999], "x");

  std::vector<std::string> longPath(2, std::string(30000, 'p'));
  args = BuildSpawnArgs("java", "Main", {}, longPath, {});
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[2].size(), 49999u);
  EXPECT_EQ(args[3], "Main");
}

// ---------------------------------------------------------------------------
// Paths that end the process or start nothing
// ---------------------------------------------------------------------------

TEST(LaunchAppExit, MissingLaunchFileEndsWith1) {
  TempDir master;
  EXPECT_EXIT(
      Launch(Request(master.path(), "Quvelta-Quvelta-1-complete", kLaunchApplication, "JRE"),
             PropertyBlock()),
      ::testing::ExitedWithCode(1), "");
}

TEST(LaunchAppExit, NoPrivateJreEndsWith1) {
  TempDir master;
  MakeComponent(master.path(), "Quvelta-Quvelta-1-complete", ComponentLaunchFile());
  EXPECT_EXIT(
      Launch(Request(master.path(), "Quvelta-Quvelta-1-complete", kLaunchApplication, "NoSuchJRE"),
             PropertyBlock()),
      ::testing::ExitedWithCode(1), "");
}

TEST(LaunchAppExit, OtherLaunchClassStartsNothing) {
  TempDir master;
  MakeComponent(master.path(), "Quvelta-Quvelta-1-complete", ComponentLaunchFile());
  EXPECT_EQ(Launch(Request(master.path(), "Quvelta-Quvelta-1-complete", static_cast<LaunchMode>(2),
                           "JRE"),
                   PropertyBlock()),
            -1);
  EXPECT_TRUE(PropertiesIn(PathJoin(master.path(), {"Quvelta-Quvelta-1-complete"})).empty());
}

// The retries pause half a second each, so the run ends within seconds.
TEST(LaunchAppExit, UnwritablePropertiesEndWith99) {
  TempDir master;
  chmod(master.path().c_str(), 0755);  // the unprivileged child must reach its component
  const std::string folder = "Quvelta-Quvelta-1-complete";
  MakeComponent(master.path(), folder, ComponentLaunchFile());
  std::string dir = PathJoin(master.path(), {folder});
  chmod(dir.c_str(), 0555);
  auto unprivilegedLaunch = [&] {
    // Root may write anywhere; the child gives that up first.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    Launch(Request(master.path(), folder, kLaunchCompatibilityTest, "/no/java"), PropertyBlock());
    _exit(0);
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(unprivilegedLaunch(), ::testing::ExitedWithCode(99),
              "Unable to write Launch Properties file");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  chmod(dir.c_str(), 0755);
}

// A URL sent to the running program before the launch reaches the Java
// side as "url_req". The handler is process-wide, so this runs in a child.
TEST(LaunchAppUrl, LatestUrlRequestIsPublished) {
  TempDir master;
  const std::string folder = "Quvelta-Quvelta-1-complete";
  MakeComponent(master.path(), folder, ComponentLaunchFile());
  std::string urls = master.path() + "/urls";
  auto launchAfterUrls = [&] {
    platform::InitMainThread();
    RegisterURLHandler(urls);
    int sent = 1;
    std::thread worker([&] {
      std::string name = platform::UrlSocketName(platform::CurrentProgramPath());
      sent = platform::SendUrl(urls, name, "myapp://first").empty() &&
                     platform::SendUrl(urls, name, "myapp://open?doc=caf\xc3\xa9").empty()
                 ? 0
                 : 1;
      for (int i = 0; i < 500 && LatestURLRequest() != "myapp://open?doc=caf\xc3\xa9"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      Launch(Request(master.path(), folder, kLaunchCompatibilityTest, "/no/java"), PropertyBlock());
      platform::StopRunLoop();
    });
    platform::RunMainLoop();
    worker.join();
    platform::StopListeningForUrls();
    _exit(sent);
  };
  EXPECT_EXIT(launchAfterUrls(), ::testing::ExitedWithCode(0), "");
  auto props = PropertiesIn(PathJoin(master.path(), {folder}));
  std::pair<std::string, std::string> urlReq{"qvdyna_url_req", "myapp://open?doc=caf\xc3\xa9"};
  ASSERT_FALSE(props.empty());
  EXPECT_EQ(props.back(), urlReq);
}

// A file system with no room left: the properties file is created but its
// bytes do not fit, and a cut file must not reach the Java side.
TEST(LaunchAppExit, PropertiesThatDoNotFitEndWith99) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount";
  TempDir master;
  const std::string folder = "Quvelta-Quvelta-1-complete";
  std::string dir = PathJoin(master.path(), {folder});
  fs::create_directories(dir);
  auto launchOnFullDisk = [&] {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
      _exit(3);
    }
    MakeComponent(master.path(), folder, ComponentLaunchFile());
    PropertyBlock block;
    AddDynamicProperty(block, "big", std::string(150000, 'x'));
    Launch(Request(master.path(), folder, kLaunchCompatibilityTest, "/no/java"), block);
    _exit(0);
  };
  EXPECT_EXIT(launchOnFullDisk(), ::testing::ExitedWithCode(99),
              "Unable to write Launch Properties file! Cannot run! \\(No space left on device\\)");
}

// The application's copy of java does not fit the runtime's file system:
// the line says why, and no cut copy stays behind under either name.
TEST(LaunchAppExit, ACopyOfJavaThatDoesNotFitNamesItsCause) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount";
  TempDir master;
  const std::string folder = "Quvelta-Quvelta-1-complete";
  std::string bin = PathJoin(master.path(), {"Quvelta-FullJRE-1-complete", "bin"});
  fs::create_directories(bin);
  auto launchOnFullDisk = [&] {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", bin.c_str(), "tmpfs", 0, "size=128k,mode=0755") != 0) {
      _exit(3);
    }
    std::ofstream(bin + "/java", std::ios::binary) << std::string(100000, 'j');
    MakeComponent(master.path(), folder, ComponentLaunchFile());
    Launch(Request(master.path(), folder, kLaunchApplication, "FullJRE"), PropertyBlock());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(bin)) left.push_back(e.path().filename());
    _exit(left == std::vector<std::string>{"java"} ? 0 : 4);
  };
  EXPECT_EXIT(launchOnFullDisk(), ::testing::ExitedWithCode(0),
              "Error setting app binary executable! \\(No space left on device\\)");
}

}  // namespace
}  // namespace qv
