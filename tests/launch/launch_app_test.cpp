// Launch assembly and dispatch. The pure parts and the paths that end the
// process run anywhere; the LaunchAppJvm suite starts the sample component
// on the project's runtime (real JVM, real child processes).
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
#include "platform/run_loop.h"
#include "platform/url_socket.h"
#include "tests/common/temp_dir.h"
#include "ui/url_handler.h"

#include "tests/support/java_tools.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using testsupport::BuildDir;

using testing::TempDir;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A request with the update URL "u" and the program "/w": `runtime` is the
// runtime's name for kLaunchApplication and the java to test otherwise.
LaunchRequest Request(const std::string& master, const std::string& folder, LaunchMode mode,
                      const std::string& runtime) {
  LaunchRequest request{.masterFolder = master, .versionFolder = folder, .mode = mode};
  (mode == kLaunchApplication ? request.runtimeName : request.javaToTest) = runtime;
  request.updateUrl = "u";
  request.program = "/w";
  return request;
}

// LaunchApp as the wrapper calls it: a launch that cannot be made ends the
// process with the status it names.
int Launch(const LaunchRequest& request, const PropertyBlock& block) {
  LaunchOutcome outcome = LaunchApp(request, block);
  if (!outcome.failure.ok()) EndProcess(outcome.status);
  return outcome.status;
}

LaunchFile ComponentLaunchFile() {
  LaunchFile launch;
  launch.version = 6;
  launch.mainClass = "quvelta.component.Component";
  launch.appName = "SampleApp";
  launch.classpath = {"component.jar"};
  launch.jreCompatibilityClass = "quvelta.component.Compatibility";
  launch.postInstallClass = "";
  launch.preUninstallClass = "";
  launch.mustFork = false;
  return launch;
}

// masterFolder/versionFolder with the launch file and the sample jar.
void MakeComponent(const std::string& master, const std::string& versionFolder,
                   const LaunchFile& launch) {
  std::string dir = PathJoin(master, {versionFolder});
  fs::create_directories(dir);
  chmod(dir.c_str(), 0755);
  std::string error;
  ASSERT_EQ(WriteLaunchFile(PathJoin(dir, {kLaunchFileName}), launch, error), 0) << error;
  std::string jar = BuildDir() + "/samples/component/component.jar";
  if (fs::exists(jar)) fs::copy_file(jar, PathJoin(dir, {"component.jar"}));
  std::string updates = BuildDir() + "/samples/component/updates";
  if (fs::exists(updates)) {
    fs::copy(updates, PathJoin(dir, {"updates"}), fs::copy_options::recursive);
  }
}

// The key/value pairs of the one launch-properties file in `dir`.
std::vector<std::pair<std::string, std::string>> PropertiesIn(const std::string& dir,
                                                              std::string* pathOut = nullptr) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("QVLaunchProperties-")) {
      if (pathOut) *pathOut = entry.path().string();
      return ParseLaunchProperties(ReadAll(entry.path().string()));
    }
  }
  return {};
}

// A copy of a folder made of hard links where the file system allows it. A
// hard-link copy that fails part-way (across mount points) is removed first,
// or the plain copy would land inside it.
std::string HardLinkCopy(const std::string& from, const std::string& to) {
  return "cp -al " + ShellQuote(from) + " " + ShellQuote(to) + " 2>/dev/null || { rm -rf " +
         ShellQuote(to) + " && cp -a " + ShellQuote(from) + " " + ShellQuote(to) + "; }";
}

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

// ---------------------------------------------------------------------------
// Real launches on the project's runtime
// ---------------------------------------------------------------------------

constexpr char kJre[] = "TestJRE";
constexpr char kJreFolder[] = "Quvelta-TestJRE-5-complete";
constexpr char kComponent[] = "Quvelta-Quvelta-3-complete";
constexpr char kAppName[] = "SampleApp";
constexpr char kAppFolder[] = "Quvelta-SampleApp-2-complete";

std::string TestJar(const std::string& name) {
  return BuildDir() + "/tests/java/jars/" + name;
}

// The application the component hands over to: the test jars in lib/ of a
// version folder, com.example.Report as its main class.
void MakeApplication(const std::string& master, const std::vector<std::string>& jvmOptions,
                     const std::vector<std::string>& extraArgs) {
  std::string dir = PathJoin(master, {kAppFolder});
  fs::create_directories(dir + "/lib");
  chmod(dir.c_str(), 0755);
  for (const char* jar : {"a.jar", "b.jar"}) {
    fs::copy_file(TestJar(jar), dir + "/lib/" + jar, fs::copy_options::overwrite_existing);
  }
  LaunchFile launch;
  launch.version = 6;
  launch.mainClass = "com.example.Report";
  launch.appName = kAppName;
  launch.classpath = {"lib/a.jar", "lib/b.jar"};
  launch.extraArgs = extraArgs;
  launch.appJvmOptions = jvmOptions;
  launch.jreCompatibilityClass = "";
  launch.postInstallClass = "";
  launch.preUninstallClass = "";
  launch.mustFork = false;
  std::string error;
  ASSERT_EQ(WriteLaunchFile(dir + "/" + kLaunchFileName, launch, error), 0) << error;
}

std::map<std::string, std::string> ReportOf(const std::string& path) {
  std::map<std::string, std::string> values;
  std::istringstream in(ReadAll(path));
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// A master folder with a private JRE laid out as the installer leaves it:
// the plain runtime folder and its ".plugin" bundle whose Contents/Home
// links back to it. Made once for the suite; each test adds its component.
class LaunchAppJvm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = BuildDir() + "/runtime/QuveltaTestJRE";
    master_ = std::make_unique<TempDir>();
    if (!fs::exists(runtime_ + "/Contents/Home/bin/java")) return;
    std::string alias = PathJoin(master_->path(), {kJreFolder});
    std::string bundle = alias + ".plugin";
    ASSERT_EQ(system(HardLinkCopy(runtime_ + "/Contents/Home", alias).c_str()), 0);
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::create_symlink(alias, bundle + "/Contents/Home");
    fs::create_symlink(alias + "/lib/libjli.so", bundle + "/Contents/MacOS/libjli.so");
  }
  static void TearDownTestSuite() { master_.reset(); }

  void SetUp() override {
    if (!fs::exists(runtime_ + "/Contents/Home/bin/java") ||
        !fs::exists(BuildDir() + "/samples/component/component.jar")) {
      GTEST_SKIP() << "needs the project's runtime and the sample component";
    }
    SetForceSpawn(false);
    MakeApplication(master(), {}, {});
  }
  void TearDown() override {
    SetForceSpawn(false);
    std::error_code ignored;
    fs::remove_all(PathJoin(master_->path(), {kComponent}), ignored);
    fs::remove_all(PathJoin(master_->path(), {kAppFolder}), ignored);
    fs::remove_all(PathJoin(master_->path(), {"QVApps"}), ignored);
  }

  const std::string& master() { return master_->path(); }
  std::string componentDir() { return PathJoin(master(), {kComponent}); }

  // A block that makes the component write what it received to `report`.
  static PropertyBlock ReportingBlock(const std::string& report) {
    PropertyBlock block;
    AddDynamicProperty(block, "report_file", report);
    AddStaticProperty(block, "app_name", kAppName);
    return block;
  }

  // The report's lines, once a spawned child has written it (the component
  // renames it into place when complete).
  static std::vector<std::string> WaitForReport(const std::string& report) {
    for (int i = 0; i < 300 && !fs::exists(report); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(report));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  static std::string runtime_;
  static std::unique_ptr<TempDir> master_;
};

std::string LaunchAppJvm::runtime_;
std::unique_ptr<TempDir> LaunchAppJvm::master_;

TEST_F(LaunchAppJvm, CompatibilityRunAnswers72AndPublishesProperties) {
  LaunchFile launch = ComponentLaunchFile();
  launch.extraArgs = {"extra1", "extra2"};
  MakeComponent(master(), kComponent, launch);
  std::string report = master() + "/compat-report";
  std::string java = runtime_ + "/Contents/Home/bin/java";

  PropertyBlock block = ReportingBlock(report);
  int result = Launch({.masterFolder = master(),
                       .versionFolder = kComponent,
                       .mode = kLaunchCompatibilityTest,
                       .javaToTest = java,
                       .appArgs = {"c1", "c2", "c3"},
                       .updateUrl = "D",
                       .altUpdateUrl = std::string("http://alt/"),
                       .program = "/abs/wrapper"},
                      block);
  EXPECT_EQ(result, 72);

  std::string propsPath;
  auto props = PropertiesIn(componentDir(), &propsPath);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"qvdyna_report_file", report},
      {"qvstat_app_name", kAppName},
      {"qvstat_update_url", "D"},
      {"qvdyna_update_url", "http://alt/"},
      {"qvstat_app_dir", componentDir()},
      {"qvstat_jre_name", java},
      {"qvstat_launched_from_dynprops", "/abs/wrapper"},
  };
  EXPECT_EQ(props, expected);

  // The caller's block is copied, not changed.
  EXPECT_EQ(ParseLaunchProperties(block.Items()).size(), 2u);

  // A refusing compatibility class gives its own status.
  PropertyBlock refusing = ReportingBlock(report);
  AddDynamicProperty(refusing, "refuse_system_runtime", "true");
  EXPECT_EQ(Launch({.masterFolder = master(),
                    .versionFolder = kComponent,
                    .mode = kLaunchCompatibilityTest,
                    .javaToTest = java,
                    .updateUrl = "http://u/",
                    .program = "/w"},
                   refusing),
            1);
}

TEST_F(LaunchAppJvm, CompatibilityRunWithoutCompatibilityClassStartsNothing) {
  LaunchFile launch = ComponentLaunchFile();
  launch.version = 2;
  launch.jreCompatibilityClass.reset();
  launch.postInstallClass.reset();
  launch.preUninstallClass.reset();
  launch.mustFork.reset();
  MakeComponent(master(), kComponent, launch);
  EXPECT_EQ(Launch(Request(master(), kComponent, kLaunchCompatibilityTest,
                           runtime_ + "/Contents/Home/bin/java"),
                   PropertyBlock()),
            -1);
}

// Forced spawns: LSO options replace the launch file's own JVM options.
TEST_F(LaunchAppJvm, SpawnedLaunchTakesLsoOptionsOverLaunchFileOptions) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> lso;
    std::vector<std::string> wantProps;    // "sysprop k=v" lines expected
    std::vector<std::string> absentProps;  // lines that must not appear
    std::vector<std::string> launchProps;  // "prop k=v" lines expected
    std::string rawLso = "";               // LSO file bytes, when `lso` is not given
  } cases[] = {
      {"no LSO file",
       std::nullopt,
       {"sysprop sample.app=1", "sysprop sample.app2=2"},
       {"sysprop sample.lso=1"},
       {}},
      {"three LSO options",
       std::vector<std::string>{"-Dsample.lso=1", "-Dsample.lso2=2", "-Xss2m"},
       {"sysprop sample.lso=1", "sysprop sample.lso2=2"},
       {"sysprop sample.app=1"},
       {"prop qvstat_jvm_options_count=3", "prop qvstat_jvm_options_0=-Dsample.lso=1",
        "prop qvstat_jvm_options_2=-Xss2m"}},
      // An empty entry is published but never passed on: a spawned java
      // would take it for the class to run.
      {"an empty LSO option",
       std::vector<std::string>{"", "-Dsample.lso=1"},
       {"sysprop sample.lso=1"},
       {},
       {"prop qvstat_jvm_options_count=2", "prop qvstat_jvm_options_1=-Dsample.lso=1"}},
      {"LSO count 0",
       std::vector<std::string>{},
       {"sysprop sample.app=1"},
       {},
       {"prop qvstat_jvm_options_count=0"}},
      // The count published is the number of options that follow it, not
      // the count the file claims.
      {"LSO count beyond its options",
       std::nullopt,
       {"sysprop sample.lso=1"},
       {"sysprop sample.app=1", "prop qvstat_jvm_options_count=999999999",
        "prop qvstat_jvm_options_1="},
       {"prop qvstat_jvm_options_count=1", "prop qvstat_jvm_options_0=-Dsample.lso=1"},
       std::string("999999999\0-Dsample.lso=1\0", 25)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchFile launch = ComponentLaunchFile();
    launch.version = 5;
    launch.mustFork.reset();
    launch.jvmMemOld = 256;
    launch.appJvmOptions = {"-Dsample.app=1", "-Dsample.app2=2"};
    launch.extraArgs = {"e1", "e2"};
    MakeComponent(master(), kComponent, launch);
    if (c.lso) {
      fs::create_directories(master() + "/QVApps");
      std::string error;
      ASSERT_EQ(WriteLastSuccessfulOptions(
                    master() + "/QVApps/JRE-LastSuccessfulOptions-" + kJreFolder, *c.lso, error),
                0)
          << error;
    } else if (!c.rawLso.empty()) {
      fs::create_directories(master() + "/QVApps");
      std::ofstream(master() + "/QVApps/JRE-LastSuccessfulOptions-" + kJreFolder, std::ios::binary)
          << c.rawLso;
    }
    std::string report = master() + "/spawn-report";
    fs::remove(report);
    SetForceSpawn(true);
    EXPECT_EQ(Launch({.masterFolder = master(),
                      .versionFolder = kComponent,
                      .mode = kLaunchApplication,
                      .runtimeName = kJre,
                      .appArgs = {"a1", "a2", "a3"},
                      .updateUrl = "u",
                      .program = "/w",
                      .appName = kAppName},
                     ReportingBlock(report)),
              0);
    std::vector<std::string> lines = WaitForReport(report);
    for (const std::string& want : c.wantProps) EXPECT_TRUE(Has(lines, want)) << want;
    for (const std::string& want : c.launchProps) EXPECT_TRUE(Has(lines, want)) << want;
    for (const std::string& absent : c.absentProps) EXPECT_FALSE(Has(lines, absent)) << absent;
    // -Xmx256m from the launch file's memory field in every case.
    auto maxMemory = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("max.memory=");
    });
    ASSERT_NE(maxMemory, lines.end());
    EXPECT_LE(std::stoll(maxMemory->substr(11)), 256ll << 20);
    // Properties path, the launch file's extra arguments, then ours.
    std::string propsPath;
    PropertiesIn(componentDir(), &propsPath);
    for (const std::string& arg :
         {"arg 0=" + propsPath, std::string("arg 1=e1"), std::string("arg 2=e2"),
          std::string("arg 3=a1"), std::string("arg 5=a3")}) {
      EXPECT_TRUE(Has(lines, arg)) << arg;
    }
    // The spawned executable is the runtime's java under the app's name.
    EXPECT_TRUE(fs::exists(PathJoin(master(), {kJreFolder, "bin", "SampleApp"})));
    TearDown();
    MakeApplication(master(), {}, {});
  }
}

// The copy of java named after the application, cut short by a kill or a
// full disk (or missing), is made again whole before it is spawned: the
// launch starts the application instead of "starting" a cut file.
TEST_F(LaunchAppJvm, CopyOfJavaThatIsCutShortIsMadeAgain) {
  MakeComponent(master(), kComponent, ComponentLaunchFile());
  const std::string java = PathJoin(master(), {kJreFolder, "bin", "java"});
  const std::string copy = PathJoin(master(), {kJreFolder, "bin", "SampleApp"});
  const std::string whole = ReadAll(java);
  // The temporary copy a killed start left goes; a living start's stays.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string stale = copy + ".qvnew-" + std::to_string(gone) + "-0";
  const std::string living = copy + ".qvnew-" + std::to_string(getpid()) + "-0";
  std::ofstream(stale) << "cut";
  std::ofstream(living) << "in the making";
  for (size_t kept : {size_t{0}, size_t{4096}, whole.size() - 1}) {
    SCOPED_TRACE(kept);
    fs::remove(copy);
    std::ofstream(copy, std::ios::binary) << whole.substr(0, kept);
    chmod(copy.c_str(), 0755);
    std::string report = master() + "/copy-report";
    fs::remove(report);
    SetForceSpawn(true);
    EXPECT_EQ(
        Launch(Request(master(), kComponent, kLaunchApplication, kJre), ReportingBlock(report)), 0);
    EXPECT_FALSE(WaitForReport(report).empty());
    EXPECT_EQ(ReadAll(copy), whole);
    EXPECT_EQ(ReadAll(java), whole);
  }
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(living));
  fs::remove(living);
}

// A bundle whose runtime library cannot be loaded: the in-process attempt
// fails and the same class is spawned instead.
TEST_F(LaunchAppJvm, FailedInProcessLaunchFallsBackToSpawn) {
  MakeComponent(master(), kComponent, ComponentLaunchFile());
  const std::string broken = "Quvelta-BrokenJRE-1-complete";
  std::string alias = PathJoin(master(), {broken});
  ASSERT_EQ(system(HardLinkCopy(runtime_ + "/Contents/Home", alias).c_str()), 0);
  fs::create_directories(alias + ".plugin/Contents/Home");
  std::string report = master() + "/fallback-report";
  EXPECT_EQ(Launch({.masterFolder = master(),
                    .versionFolder = kComponent,
                    .mode = kLaunchApplication,
                    .runtimeName = "BrokenJRE",
                    .updateUrl = "u",
                    .program = "/w",
                    .appName = kAppName},
                   ReportingBlock(report)),
            0);
  std::vector<std::string> lines = WaitForReport(report);
  EXPECT_TRUE(Has(lines, "prop qvstat_jre_name=BrokenJRE"));
  fs::remove_all(alias);
  fs::remove_all(alias + ".plugin");
}

// In-process: the JVM is created in this process, so it runs in a child of
// the test (one JVM per process).
TEST_F(LaunchAppJvm, InProcessLaunchRunsTheClass) {
  MakeComponent(master(), kComponent, ComponentLaunchFile());
  // The file an earlier start left, which nothing holds any more, goes.
  std::string old = componentDir() + "/QVLaunchProperties-1000-0";
  std::ofstream(old) << "qvstat_old";
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(1));
  std::string report = master() + "/jni-report";
  auto launch = [&] {
    int rc = Launch({.masterFolder = master(),
                     .versionFolder = kComponent,
                     .mode = kLaunchApplication,
                     .runtimeName = kJre,
                     .appArgs = {"x"},
                     .updateUrl = "u",
                     .program = "/w",
                     .appName = kAppName},
                    ReportingBlock(report));
    _exit(rc == 0 ? 0 : 10);
  };
  EXPECT_EXIT(launch(), ::testing::ExitedWithCode(0), "");
  std::vector<std::string> lines = WaitForReport(report);
  EXPECT_TRUE(Has(lines, "prop qvstat_jre_name=TestJRE"));
  EXPECT_TRUE(Has(lines, "arg 1=x"));
  EXPECT_FALSE(fs::exists(old));
}

// The hand-over: the component picks the application's newest version and
// returns; the application then runs as `java -cp <its class path> <main>
// <its arguments>` would run it, in-process and spawned alike: its jars on
// the system class path, exactly its own arguments ($APPDIR and $ROOTDIR
// expanded), only its own frame on the stack (so a SecurityManager whose
// policy grants only its jar lets it work), and java's exit status.
TEST_F(LaunchAppJvm, HandOverRunsTheApplicationAsJavaWould) {
  std::string policy = master() + "/report.policy";
  std::ofstream(policy) << "grant codeBase \"file:" << master() << "/" << kAppFolder
                        << "/lib/-\" { permission java.security.AllPermission; };\n";
  struct Case {
    bool spawn;
    std::string end;
    int status;
  } cases[] = {
      {false, "", 0}, {false, "throw", 1}, {false, "exit7", 7},
      {true, "", 0},  {true, "throw", 1},  {true, "exit7", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spawn ? "spawned " : "in-process ") + c.end);
    MakeComponent(master(), kComponent, ComponentLaunchFile());
    std::string report = master() + "/app-report";
    fs::remove(report);
    MakeApplication(master(),
                    {"-Dreport.out=" + report, "-Dreport.end=" + c.end, "-Dreport.security=1",
                     "-Djava.security.policy=" + policy, "-Dreport.option=$APPDIR/x:${ROOTDIR}"},
                    {"--home=$APPDIR", "two words"});
    auto launch = [&] {
      SetForceSpawn(c.spawn);
      int rc = Launch({.masterFolder = master(),
                       .versionFolder = kComponent,
                       .mode = kLaunchApplication,
                       .runtimeName = kJre,
                       .appArgs = {"a1", ""},
                       .updateUrl = "u",
                       .program = "/w",
                       .appName = kAppName},
                      ReportingBlock(master() + "/component-report"));
      _exit(rc);
    };
    EXPECT_EXIT(
        launch(), ::testing::ExitedWithCode(c.status),
        c.end == "throw" ? "Exception in thread \"main\" java.lang.IllegalStateException" : "");
    std::map<std::string, std::string> r = ReportOf(report);
    std::string app = PathJoin(master(), {kAppFolder});
    EXPECT_EQ(r["arg 0"], "--home=" + app);
    EXPECT_EQ(r["arg 1"], "two words");
    EXPECT_EQ(r["arg 2"], "a1");
    EXPECT_EQ(r.count("arg 3"), 1u);
    EXPECT_EQ(r.count("arg 4"), 0u);
    EXPECT_EQ(r["java.class.path"], app + "/lib/a.jar:" + app + "/lib/b.jar");
    EXPECT_EQ(r["sun.java.command"], "com.example.Report --home=" + app + " two words a1 ");
    EXPECT_EQ(r["report.option"], app + "/x:" + master());
    EXPECT_EQ(r["report.after"], "set");
    EXPECT_EQ(r["quvelta.program"], "/w");
    EXPECT_EQ(r["frames"], "1");
    EXPECT_EQ(r["loader"], "system");
    EXPECT_EQ(r["context"], "system");
    EXPECT_EQ(r["component"], "hidden");
    EXPECT_EQ(r["updates"], "Optional[" + app + "]");
    // The launch properties are the component's file, reachable by name.
    std::string propsPath;
    PropertiesIn(componentDir(), &propsPath);
    EXPECT_EQ(r["quvelta.launch_properties"], propsPath);
    TearDown();
  }
}

// A component that finds no application to hand over to starts nothing:
// the run fails instead of "succeeding" with nothing shown.
TEST_F(LaunchAppJvm, HandOverToNothingFails) {
  fs::remove_all(PathJoin(master(), {kAppFolder}));
  MakeComponent(master(), kComponent, ComponentLaunchFile());
  for (bool spawn : {false, true}) {
    auto launch = [&] {
      SetForceSpawn(spawn);
      _exit(Launch({.masterFolder = master(),
                    .versionFolder = kComponent,
                    .mode = kLaunchApplication,
                    .runtimeName = kJre,
                    .updateUrl = "u",
                    .program = "/w",
                    .appName = kAppName},
                   ReportingBlock(master() + "/r")));
    };
    EXPECT_EXIT(launch(), ::testing::ExitedWithCode(1), "No installed version of SampleApp");
  }
}

TEST(ExpandLaunchVariables, NamesAndTheirNeighbours) {
  struct Case {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"$APPDIR", "/m/app"},
      {"-Dhome=$APPDIR/lib", "-Dhome=/m/app/lib"},
      {"${APPDIR}x:$ROOTDIR", "/m/appx:/m"},
      {"$APPDIRS $ROOTDIR_X $HOME $", "$APPDIRS $ROOTDIR_X $HOME $"},
      {"$$APPDIR", "$/m/app"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExpandLaunchVariables(c.text, "/m/app", "/m"), c.expanded) << c.text;
  }
}

}  // namespace
}  // namespace qv
