// Real launches: the sample component on the project's runtime (a real JVM,
// real child processes), in-process, spawned and handed over.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/helpers.h"
#include "gtest/gtest.h"
#include "launch/launch_app.h"
#include "launch/launch_file.h"
#include "launch/launch_properties.h"
#include "tests/common/temp_dir.h"
#include "tests/launch/launch_fixture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using namespace launchtest;
using testing::TempDir;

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

}  // namespace
}  // namespace qv
