// The launch as a plan: what a start will run, read from the launch file of
// one version folder and the files beside it, before anything is written or
// started.
//
// PlanLaunch reads and decides; it makes no folder, copies nothing and
// writes no file (it logs what it reads, as the start has always narrated
// it). PrepareLaunch (launch/launch_prepare.h) then writes what the plan
// names, and LaunchApp (launch/launch_app.h) runs it in one of its ways.
// Runs on the extractor's worker thread; everything goes to the run log.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "launch/launch_file.h"
#include "launch/launch_properties.h"

namespace qv {

class StartWatch;

// What a start runs: the component's application (in-process first, else
// spawned), or the component's compatibility class with a given java.
// The values are the launch classes of the launch's log lines.
enum class LaunchMode { kApplication = 0, kCompatibilityTest = 1 };
inline constexpr LaunchMode kLaunchApplication = LaunchMode::kApplication;
inline constexpr LaunchMode kLaunchCompatibilityTest = LaunchMode::kCompatibilityTest;

// What the program asks to start.
struct LaunchRequest {
  std::string masterFolder{};
  // The component's version folder in masterFolder, whose launch file is
  // read.
  std::string versionFolder{};
  LaunchMode mode = kLaunchApplication;
  // kLaunchApplication: the private runtime's component name (PickFolder).
  std::string runtimeName{};
  // kLaunchCompatibilityTest: the path of the java to test.
  std::string javaToTest{};
  // Passed on after the launch file's extra arguments.
  std::vector<std::string> appArgs{};
  // Published as qvstat_update_url; altUpdateUrl is published as
  // qvdyna_update_url only when updateUrl is exactly "D".
  std::string updateUrl{};
  std::optional<std::string> altUpdateUrl{};
  // The program that starts (the wrapper's absolute path), published as
  // qvstat_launched_from_dynprops and given to the application.
  std::string program{};
  // kLaunchApplication: the application's component name. The JVM is made
  // for its newest installed version, as `java -cp` of that version's class
  // path would make it, and the component runs first in a class loader of
  // its own ("" : the component alone).
  std::string appName{};
  // Where this start writes its own files (the launch-properties file, the
  // LSO file it reads, class data, its copy of java); "" or masterFolder:
  // the master folder itself. Another folder is for a start of an install
  // for all users by an ordinary user, who may change nothing in
  // masterFolder.
  std::string ownFolder{};
  // kLaunchApplication: the watch that judges this start of the
  // application and knows the versions not to start (launch/start_watch.h);
  // nullptr: every version may start and nothing is judged.
  StartWatch* watch = nullptr;
};

// Where a JVM option of the plan came from.
enum class OptionSource {
  kLaunchFileMemory,  // the launch file's old memory fields (-Xmx, -Xms)
  kLastSuccessful,    // the runtime's LSO file
  kLaunchFile,        // the launch file's own JVM options
};

struct PlannedOption {
  std::string text;
  OptionSource source;
};

// The application of one version folder, assembled from its launch file as
// `java -cp <class path> <main class> <arguments>` would take it.
struct AppLaunch {
  std::string dir;
  std::string mainClass;
  std::vector<std::string> classPath;
  std::vector<std::string> jvmOptions;
  std::vector<std::string> args;
};

struct LaunchPlan {
  LaunchMode mode = kLaunchApplication;
  std::string masterFolder;
  std::string ownFolder;  // never "": the master folder when the request gave none
  bool sharedMaster = false;
  // The component's version folder (path) and its launch file's App Name,
  // which names the start's copy of java.
  std::string appDir;
  std::string appName;

  // The runtime. kLaunchApplication: the private runtime's version folder
  // and its java; kLaunchCompatibilityTest: runtimeFolder is "" and java is
  // the one to test.
  std::string runtimeFolder;
  std::string java;
  // kLaunchApplication: the runtime's LSO file that was read.
  std::string lsoPath;

  // The class to run (the main class, or the compatibility class; "" when
  // the launch file names none), its class path, and the JVM options in
  // their order.
  std::string mainClass;
  std::vector<std::string> classPath;
  std::vector<PlannedOption> options;
  // The arguments that follow the launch-properties file's path.
  std::vector<std::string> arguments;

  // The launch-properties file to write: its folder and its properties.
  std::string propertiesFolder;
  PropertyBlock properties;

  // kLaunchApplication: the application the JVM is made for, whose class
  // data it maps (std::nullopt: the component alone), the request's own
  // arguments for a handed-over application, and the program.
  std::optional<AppLaunch> application;
  std::vector<std::string> userArgs;
  std::string program;
  // kLaunchApplication: the component's updates API folder
  // (kUpdatesApiFolder), "" when it ships none.
  std::string updatesApi;
  // The request's watch.
  StartWatch* watch = nullptr;

  // Filled by PrepareLaunch: the java a spawn starts (the start's copy
  // when it could be made) and the launch-properties file written.
  std::string executable;
  std::string propertiesPath;

  // The option texts in their order.
  std::vector<std::string> OptionTexts() const;
};

// The plan for `request` with the caller's properties `block` (copied,
// never changed). Refused (logged) when the launch file cannot be opened,
// its App Name cannot be part of a path, or kLaunchApplication finds no
// private runtime; the wrapper ends with 1 then. `request.mode` must be one
// of the two modes.
Status PlanLaunch(const LaunchRequest& request, const PropertyBlock& block, LaunchPlan* plan);

// The folder of the component's version folder that holds the updates API
// (quvelta.component.Updates), and its class file there. When the component
// ships it, an in-process start defines the class in the system class
// loader before the application's main runs, and a spawned one has the
// folder on its boot class path: the application sees it while its class
// path stays its own.
inline constexpr char kUpdatesApiFolder[] = "updates";
inline constexpr char kUpdatesApiClass[] = "quvelta/component/Updates.class";

// The application in masterFolder/versionFolder, or std::nullopt (logged)
// when its launch file cannot be read or names no class. Its arguments are
// its launch file's extra arguments, then `userArgs`; "$APPDIR" and
// "$ROOTDIR" in its options and extra arguments are expanded.
std::optional<AppLaunch> ReadApplication(const std::string& masterFolder,
                                         const std::string& versionFolder,
                                         const std::vector<std::string>& userArgs);

// `text` with "$APPDIR" (or "${APPDIR}") replaced by appDir and "$ROOTDIR"
// (or "${ROOTDIR}") by rootDir; a longer name such as "$APPDIRS" is left as
// it is, and so is every other "$".
std::string ExpandLaunchVariables(const std::string& text, const std::string& appDir,
                                  const std::string& rootDir);

// The private runtime's bundle in masterFolder, and the home inside it that
// the in-process launch loads the runtime from.
std::string RuntimeBundle(const std::string& masterFolder, const std::string& jreFolder);
std::string RuntimeHome(const std::string& masterFolder, const std::string& jreFolder);

}  // namespace qv
