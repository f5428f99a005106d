// System runtime search and version check. Version outputs come from small
// programs standing where a java would stand; the JRESearchJvm suite runs
// the whole search with the project's runtime and the sample component's
// compatibility class.
#include "runtime/jre_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/helpers.h"
#include "gtest/gtest.h"
#include "launch/launch_app.h"
#include "launch/launch_file.h"
#include "launch/launch_properties.h"
#include "tests/common/temp_dir.h"

#include "tests/support/java_tools.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using testsupport::BuildDir;

using testing::TempDir;

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), mode);
}

// An executable that prints `output` on standard error, as java -version
// does.
void WriteFakeJava(const std::string& path, const std::string& output) {
  WriteFile(path, "#!/bin/sh\ncat >&2 <<'EOF'\n" + output + "\nEOF\n", 0755);
}

// The runtime home `home` with bin/java printing `version` and a
// bin/unpack200.
void MakeHome(const std::string& home, const std::string& version) {
  WriteFakeJava(home + "/bin/java", "openjdk version \"" + version + "\" 2017-01-01");
  WriteFile(home + "/bin/unpack200", "#!/bin/sh\n", 0755);
}

// ---------------------------------------------------------------------------
// JavaCheck and CheckJREVersion
// ---------------------------------------------------------------------------

TEST(JavaCheck, VersionComponent) {
  struct Case {
    std::string output;
    std::string component;
  } cases[] = {
      {"java version \"1.8.0_151\"\nJava(TM) SE Runtime Environment", "8"},
      {"openjdk version \"11.0.2\" 2019-01-15", "11"},
      {"openjdk version \"17.0.15\" 2025-04-15\nOpenJDK Runtime Environment", "17"},
      {"no quotes at all 1.8.0", "0"},
      {"openjdk version \"9\"", "9"},
      {"openjdk version \"21\" 2023-09-19", "21"},
      {"openjdk version \"10.0.2\"", "10"},
      // Versions below 9 only ever came as "1.N...".
      {"openjdk version \"8.1.2\"", "1"},
      // For "1.N" texts the dots are searched to the end of the output, past
      // the quotes.
      {"version \"1\" build 9.4.1", "4"},
      {"version \"1.x\"", "0"},
  };
  TempDir dir;
  // A path the shell would otherwise split or expand.
  std::string java = dir.path() + "/it's a $HOME `x` dir/java";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    WriteFakeJava(java, c.output);
    EXPECT_EQ(JavaCheck(java), c.component);
  }
  EXPECT_EQ(JavaCheck(dir.path() + "/missing/java"), "0");
}

TEST(CheckJREVersion, ComparesNumerically) {
  struct Case {
    std::string version;
    std::optional<std::string> required;
    bool passes;
  } cases[] = {
      {"1.8.0", "8", true},  {"1.12.0", "8", true},          {"1.7.0", "8", false},
      {"11.0.2", "8", true}, {"1.8.0", std::nullopt, false}, {"17.0.15", "0", true},
      {"17.0.15", "", true}, {"1.10.1", "9x", true},         {"17.0.15", "18", false},
      {"9", "9", true},
  };
  TempDir dir;
  std::string java = dir.path() + "/java";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " vs " + c.required.value_or("(absent)"));
    WriteFakeJava(java, "java version \"" + c.version + "\"");
    EXPECT_EQ(CheckJREVersion(java, c.required), c.passes);
  }
}

// ---------------------------------------------------------------------------
// JRESearch up to the compatibility run
// ---------------------------------------------------------------------------

JRESearchPlaces PlacesFor(const std::string& candidate, const std::string& fallbackHome) {
  JRESearchPlaces places;
  places.whichCommand = "printf '%s\\n' " + ShellQuote(candidate);
  places.fallbackHome = fallbackHome;
  places.autoTestJava = "/nonexistent/autotest/bin/java";
  return places;
}

struct SearchResult {
  std::string version;
  std::string dest;
};

SearchResult Search(const JRESearchPlaces& places, const std::string& master,
                    std::optional<std::string> required = "8", bool autoTest = false,
                    const PropertyBlock& block = PropertyBlock()) {
  SearchResult result;
  Status searched = JRESearchIn(places, result.version, autoTest, required, master, result.dest,
                                [&](const std::string& component, const std::string& java) {
                                  return LaunchApp({.masterFolder = master,
                                                    .versionFolder = component,
                                                    .mode = kLaunchCompatibilityTest,
                                                    .javaToTest = java,
                                                    .updateUrl = "http://u/",
                                                    .program = "/abs/wrapper"},
                                                   block)
                                      .status;
                                });
  EXPECT_TRUE(searched.ok()) << searched.message();
  return result;
}

TEST(JRESearch, RefusedCandidatesLeaveTheOutputsAlone) {
  TempDir dir;
  std::string master = dir.path() + "/master";
  fs::create_directories(master);
  MakeHome(dir.path() + "/old", "1.7.0_80");
  WriteFakeJava(dir.path() + "/nounpack/bin/java", "java version \"1.8.0\"");
  fs::create_directory_symlink(dir.path() + "/loop/a", dir.path() + "/loop-b");
  fs::create_directories(dir.path() + "/loop");
  fs::create_symlink(dir.path() + "/loop-b", dir.path() + "/loop/a");

  struct Case {
    const char* name;
    std::string candidate;
    std::optional<std::string> required;
  } cases[] = {
      {"too old", dir.path() + "/old/bin/java", "8"},
      {"no unpack200", dir.path() + "/nounpack/bin/java", "8"},
      {"no requirement", dir.path() + "/old/bin/java", std::nullopt},
      {"links in a cycle", dir.path() + "/loop/a", "8"},
      {"nothing found", "", "8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchResult r = Search(PlacesFor(c.candidate, dir.path() + "/no-plugin"), master, c.required);
    EXPECT_EQ(r.version, "");
    EXPECT_EQ(r.dest, "");
  }
  EXPECT_TRUE(fs::is_empty(master));
}

// A candidate that passes the checks in a master folder without any
// component has nothing to run its compatibility test with.
// The search's answer when the candidate passes in a master folder without
// a component: refused, the compatibility test never run, nothing made.
Status SearchWithoutComponent(const JRESearchPlaces& places, const std::string& master,
                              bool autoTest) {
  std::string dest, version;
  bool tested = false;
  Status searched = JRESearchIn(places, version, autoTest, "8", master, dest,
                                [&tested](const std::string&, const std::string&) {
                                  tested = true;
                                  return kJRECompatible;
                                });
  EXPECT_FALSE(tested);
  EXPECT_EQ(dest, "");
  EXPECT_EQ(version, "");
  return searched;
}

// A candidate that passes the checks in a master folder without any
// component has nothing to run its compatibility test with: the run ends
// (the wrapper ends with 1).
TEST(JRESearch, NoComponentEndsWith1) {
  TempDir dir;
  MakeHome(dir.path() + "/jre", "1.8.0_151");
  fs::create_directories(dir.path() + "/master");
  Status searched = SearchWithoutComponent(PlacesFor(dir.path() + "/jre/bin/java", "/none"),
                                           dir.path() + "/master", false);
  EXPECT_FALSE(searched.ok());
  EXPECT_TRUE(searched.endsTheRun());
  EXPECT_TRUE(fs::is_empty(dir.path() + "/master"));
}

TEST(JRESearch, AutoTestReplacesTheCandidate) {
  TempDir dir;
  MakeHome(dir.path() + "/jre", "1.8.0_151");
  MakeHome(dir.path() + "/autotest/Contents/Home", "1.8.0_151");
  fs::create_directories(dir.path() + "/master");
  JRESearchPlaces places = PlacesFor(dir.path() + "/jre/bin/java", "/none");
  places.autoTestJava = dir.path() + "/autotest/Contents/Home/bin/java";
  // The auto-test candidate passes too, so the search reaches the missing
  // component either way; with a missing auto-test runtime it stops early.
  EXPECT_TRUE(SearchWithoutComponent(places, dir.path() + "/master", true).endsTheRun());
  places.autoTestJava = dir.path() + "/missing/bin/java";
  SearchResult r = Search(places, dir.path() + "/master", "8", true);
  EXPECT_EQ(r.version, "");
}

// ---------------------------------------------------------------------------
// The whole search with a real runtime and compatibility class
// ---------------------------------------------------------------------------

class JRESearchJvm : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string runtimeHome = BuildDir() + "/runtime/QuveltaTestJRE/Contents/Home";
    std::string jar = BuildDir() + "/samples/component/component.jar";
    if (!fs::exists(runtimeHome + "/bin/java") || !fs::exists(jar)) {
      GTEST_SKIP() << "needs the project's runtime and the sample component";
    }
    // The project's runtime, with an unpack200 if it has none, as a copy of
    // hard links.
    home_ = dir_.path() + "/runtime";
    std::string copy = "cp -al " + ShellQuote(runtimeHome) + " " + ShellQuote(home_) +
                       " 2>/dev/null || { rm -rf " + ShellQuote(home_) + " && cp -a " +
                       ShellQuote(runtimeHome) + " " + ShellQuote(home_) + "; }";
    ASSERT_EQ(system(copy.c_str()), 0);
    if (!fs::exists(home_ + "/bin/unpack200")) WriteFile(home_ + "/bin/unpack200", "", 0755);
    master_ = dir_.path() + "/master";
    std::string component = master_ + "/Quvelta-Quvelta-2-complete";
    fs::create_directories(component);
    fs::copy_file(jar, component + "/component.jar");
    LaunchFile launch;
    launch.version = 3;
    launch.mainClass = "quvelta.component.Component";
    launch.appName = "SampleApp";
    launch.classpath = {"component.jar"};
    launch.jreCompatibilityClass = "quvelta.component.Compatibility";
    std::string error;
    ASSERT_EQ(WriteLaunchFile(component + "/" + kLaunchFileName, launch, error), 0) << error;
  }

  TempDir dir_;
  std::string home_;
  std::string master_;
};

// The java on the search path reached through a relative link: the link is
// resolved beside itself, the home is accepted and copied whole.
TEST_F(JRESearchJvm, AcceptedRuntimeIsCopied) {
  fs::create_directories(dir_.path() + "/usr/bin");
  fs::create_symlink(fs::relative(home_ + "/bin/java", dir_.path() + "/usr/bin"),
                     dir_.path() + "/usr/bin/java");
  SearchResult r = Search(PlacesFor(dir_.path() + "/usr/bin/java", "/none"), master_, "0");
  EXPECT_EQ(r.version, "00000000000");
  ASSERT_TRUE(r.dest.starts_with(master_ + "/QuveltaTemp-")) << r.dest;
  EXPECT_TRUE(fs::exists(r.dest + "/lib/modules"));
  struct stat st {};
  ASSERT_EQ(stat((r.dest + "/bin/java").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(JRESearchJvm, FallbackPluginIsCopiedWhole) {
  // The plug-in bundle: Contents/Home is the runtime.
  std::string plugin = dir_.path() + "/JavaAppletPlugin.plugin";
  fs::create_directories(plugin + "/Contents");
  fs::create_directory_symlink(home_, plugin + "/Contents/Home");
  SearchResult r = Search(PlacesFor("/nonexistent/bin/java", plugin), master_, "0");
  EXPECT_EQ(r.version, "00000000000");
  EXPECT_TRUE(fs::exists(r.dest + "/Contents/Home/bin/java"));
  // Links are followed: the copy holds the files themselves.
  EXPECT_FALSE(fs::is_symlink(r.dest + "/Contents/Home"));
}

// A copy that fails part way (here a file the copy cannot read, as a full
// disk would make it fail) is removed and not reported as a copied runtime.
TEST_F(JRESearchJvm, FailedCopyIsNotUsed) {
  fs::create_symlink(dir_.path() + "/nowhere", home_ + "/lib/dangling");
  SearchResult r = Search(PlacesFor(home_ + "/bin/java", "/none"), master_, "0");
  EXPECT_EQ(r.version, "");
  EXPECT_EQ(r.dest, "");
  for (const auto& e : fs::directory_iterator(master_)) {
    EXPECT_NE(e.path().filename().string().rfind("QuveltaTemp-", 0), 0u) << e.path();
  }
}

TEST_F(JRESearchJvm, RefusedByTheCompatibilityClass) {
  PropertyBlock block;
  AddDynamicProperty(block, "refuse_system_runtime", "true");
  SearchResult r = Search(PlacesFor(home_ + "/bin/java", "/none"), master_, "0", false, block);
  EXPECT_EQ(r.version, "");
  EXPECT_EQ(r.dest, "");
}

}  // namespace
}  // namespace qv
