#include "launch/launch_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/helpers.h"
#include "tests/common/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr char kComponent[] = "Quvelta-Quvelta-1-complete";
constexpr char kRuntime[] = "Quvelta-PlanJRE-1-complete";

// Every path below `root`, with its size, to show that planning wrote
// nothing.
std::set<std::pair<std::string, uintmax_t>> Tree(const std::string& root) {
  std::set<std::pair<std::string, uintmax_t>> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    tree.insert({e.path().string(), e.is_regular_file() ? e.file_size() : 0});
  }
  return tree;
}

class LaunchPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(master_.path().c_str(), 0755);
    launch_.version = 6;
    launch_.mainClass = "quvelta.component.Component";
    launch_.appName = "SampleApp";
    launch_.classpath = {"component.jar", "lib/b.jar"};
    launch_.jreCompatibilityClass = "quvelta.component.Compatibility";
    launch_.jvmMemOld = 64;
    launch_.appJvmOptions = {"-Dfrom.launch=1"};
    launch_.extraArgs = {"extra"};
    fs::create_directories(PathJoin(master_.path(), {kRuntime, "bin"}));
    std::ofstream(PathJoin(master_.path(), {kRuntime, "bin", "java"})) << "#!/bin/sh\n";
  }

  void WriteLaunch() {
    fs::create_directories(PathJoin(master_.path(), {kComponent}));
    std::string error;
    ASSERT_EQ(
        WriteLaunchFile(PathJoin(master_.path(), {kComponent, kLaunchFileName}), launch_, error), 0)
        << error;
  }

  void WriteLso(const std::vector<std::string>& options) {
    fs::create_directories(PathJoin(master_.path(), {"QVApps"}));
    std::string error;
    const std::string name = std::string("JRE-LastSuccessfulOptions-") + kRuntime;
    ASSERT_EQ(
        WriteLastSuccessfulOptions(PathJoin(master_.path(), {"QVApps", name}), options, error), 0)
        << error;
  }

  LaunchRequest Request(LaunchMode mode) const {
    LaunchRequest request{
        .masterFolder = master_.path(), .versionFolder = kComponent, .mode = mode};
    request.runtimeName = "PlanJRE";
    request.javaToTest = "/some/java";
    request.appArgs = {"user"};
    request.updateUrl = "u";
    request.program = "/w";
    return request;
  }

  testing::TempDir master_;
  LaunchFile launch_;
};

// The options keep their order and say where they came from: the LSO
// file's replace the launch file's own.
TEST_F(LaunchPlanTest, OptionsInTheirOrderWithTheirSource) {
  WriteLaunch();
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> lso;
    std::vector<PlannedOption> options;
  } cases[] = {
      {"no LSO file",
       std::nullopt,
       {{"-Xmx64m", OptionSource::kLaunchFileMemory},
        {"-Dfrom.launch=1", OptionSource::kLaunchFile}}},
      {"LSO options",
       std::vector<std::string>{"-Dlso=1", "", "-Dlso=2"},
       {{"-Xmx64m", OptionSource::kLaunchFileMemory},
        {"-Dlso=1", OptionSource::kLastSuccessful},
        {"-Dlso=2", OptionSource::kLastSuccessful}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(PathJoin(master_.path(), {"QVApps"}));
    if (c.lso) WriteLso(*c.lso);
    LaunchPlan plan;
    ASSERT_TRUE(PlanLaunch(Request(kLaunchApplication), PropertyBlock(), &plan).ok());
    ASSERT_EQ(plan.options.size(), c.options.size());
    for (size_t i = 0; i < c.options.size(); ++i) {
      EXPECT_EQ(plan.options[i].text, c.options[i].text);
      EXPECT_EQ(plan.options[i].source, c.options[i].source);
    }
    EXPECT_EQ(plan.mainClass, "quvelta.component.Component");
    EXPECT_EQ(plan.runtimeFolder, kRuntime);
    EXPECT_EQ(plan.java, PathJoin(master_.path(), {kRuntime, "bin", "java"}));
    EXPECT_EQ(plan.classPath,
              (std::vector<std::string>{PathJoin(master_.path(), {kComponent, "component.jar"}),
                                        PathJoin(master_.path(), {kComponent, "lib/b.jar"})}));
    EXPECT_EQ(plan.arguments, (std::vector<std::string>{"extra", "user"}));
    EXPECT_EQ(plan.propertiesFolder, PathJoin(master_.path(), {kComponent}));
  }
}

// A plan of either mode writes nothing: no launch-properties file, no copy
// of java, no folder.
TEST_F(LaunchPlanTest, PlanningWritesNothing) {
  WriteLaunch();
  WriteLso({"-Dlso=1"});
  auto before = Tree(master_.path());
  for (LaunchMode mode : {kLaunchApplication, kLaunchCompatibilityTest}) {
    LaunchPlan plan;
    ASSERT_TRUE(PlanLaunch(Request(mode), PropertyBlock(), &plan).ok());
    EXPECT_TRUE(plan.executable.empty());
    EXPECT_TRUE(plan.propertiesPath.empty());
  }
  EXPECT_EQ(Tree(master_.path()), before);
  LaunchPlan test;
  ASSERT_TRUE(PlanLaunch(Request(kLaunchCompatibilityTest), PropertyBlock(), &test).ok());
  EXPECT_EQ(test.mainClass, "quvelta.component.Compatibility");
  EXPECT_EQ(test.java, "/some/java");
  EXPECT_EQ(test.runtimeFolder, "");
  // No LSO file is read for a java that is not ours.
  EXPECT_EQ(test.options.size(), 2u);
}

// What keeps a plan from being made is refused, and nothing is written.
TEST_F(LaunchPlanTest, RefusedPlans) {
  struct Case {
    const char* name;
    bool launchFile;
    std::string appName;
    std::string runtimeName;
  } cases[] = {
      {"no launch file", false, "SampleApp", "PlanJRE"},
      {"an App Name that is not one name", true, "../SampleApp", "PlanJRE"},
      {"no private runtime", true, "SampleApp", "OtherJRE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(PathJoin(master_.path(), {kComponent}));
    launch_.appName = c.appName;
    if (c.launchFile) WriteLaunch();
    auto before = Tree(master_.path());
    LaunchRequest request = Request(kLaunchApplication);
    request.runtimeName = c.runtimeName;
    LaunchPlan plan;
    Status planned = PlanLaunch(request, PropertyBlock(), &plan);
    EXPECT_FALSE(planned.ok());
    EXPECT_TRUE(planned.endsTheRun());
    EXPECT_EQ(Tree(master_.path()), before);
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
