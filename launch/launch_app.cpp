// Launch dispatch: a plan run in-process, spawned, handed over or as a
// compatibility test.
#include "launch/launch_app.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/layout.h"
#include "common/log.h"
#include "launch/bundle_loader.h"
#include "launch/jni_launch.h"
#include "launch/jvm_library.h"
#include "launch/launch_prepare.h"
#include "launch/spawner.h"
#include "launch/start_watch.h"
#include "runtime/app_class_data.h"

namespace qv {

namespace {

// Written by the worker thread before it launches; atomic so that a read
// from any other thread is still well defined.
std::atomic<bool> gForceSpawn{false};

constexpr size_t kMaxSpawnArgs = 1000;
constexpr size_t kMaxJoinedClassPath = 50000 - 1;  // the limit counts the NUL

// The system property that names the launch-properties file to the
// application, which no longer gets it as an argument.
constexpr char kLaunchPropertiesProperty[] = "quvelta.launch_properties";
constexpr char kProgramProperty[] = "quvelta.program";

std::function<void()>& HandOverHook() {
  static std::function<void()> hook;
  return hook;
}

// Runs the hand-over hook once, and starts the clock of the start's
// watch on the application of `folder`.
void HandedOver(const LaunchPlan& plan, const std::string& folder) {
  std::function<void()> hook = std::move(HandOverHook());
  HandOverHook() = nullptr;
  if (hook) hook();
  if (plan.watch) plan.watch->HandedOver(folder);
}

// ---------------------------------------------------------------------------
// The options of an application's JVM
// ---------------------------------------------------------------------------

// The folder a first stage named, or the one the plan picked when the
// first stage named a version no start may run (a component that predates
// the list of them).
std::string FolderToStart(const LaunchPlan& plan, const std::string& dir, bool log) {
  std::string name = dir.substr(dir.find_last_of('/') + 1);
  if (!plan.watch || !plan.application || dir == plan.application->dir ||
      !layout::IsVersionFolderOf(name, plan.appName) ||
      !plan.watch->NotToStart(layout::FolderVersion(name))) {
    return dir;
  }
  if (log) {
    LogLine("[Revert] The component handed over to %s, which is not to start; starting %s\n",
            dir.c_str(), plan.application->dir.c_str());
  }
  return plan.application->dir;
}

// The application a first stage handed over to, when that is a version
// folder of this master folder that nobody else may have changed.
std::optional<AppLaunch> HandedOverApplication(const LaunchPlan& plan, const std::string& named,
                                               const std::vector<std::string>& userArgs) {
  const std::string& masterFolder = plan.masterFolder;
  const std::string dir = FolderToStart(plan, named, true);
  std::string name = dir.substr(dir.find_last_of('/') + 1);
  if (dir != PathJoin(masterFolder, {name}) || !IsSafePathField(name)) {
    LogError("The component handed over to %s, which is not a folder of %s\n", dir.c_str(),
             masterFolder.c_str());
    return std::nullopt;
  }
  if (std::optional<std::string> refused = UntrustedFolderReason(dir)) {
    LogError("Refusing to start %s: %s\n", dir.c_str(), refused->c_str());
    return std::nullopt;
  }
  return ReadApplication(masterFolder, name, userArgs);
}

// The JVM options of an application's start: the component's, then the
// application's own, then what java itself sets for `java -cp ... Main
// args` (sun.java.command) and where the launch properties are.
std::vector<std::string> ApplicationJvmOptions(const LaunchPlan& plan, const AppLaunch& app) {
  std::vector<std::string> options = plan.OptionTexts();
  options.insert(options.end(), app.jvmOptions.begin(), app.jvmOptions.end());
  std::string command = "-Dsun.java.command=" + app.mainClass;
  for (const std::string& arg : app.args) command += " " + arg;
  options.push_back(command);
  options.push_back(std::string("-D") + kLaunchPropertiesProperty + "=" + plan.propertiesPath);
  if (plan.watch) {
    for (std::string& option :
         plan.watch->ApplicationOptions(app.dir, plan.propertiesPath + kStartedFineSuffix)) {
      options.push_back(std::move(option));
    }
  }
  // The bundle's program, for an application that restarts itself into a
  // newer version (quvelta.component.Updates).
  if (!plan.program.empty()) {
    options.push_back(std::string("-D") + kProgramProperty + "=" + plan.program);
  }
  return options;
}

// ApplicationJvmOptions for a child `java`, which also finds the
// component's updates API on its boot class path, so that java.class.path
// stays the application's.
std::vector<std::string> SpawnedApplicationOptions(const LaunchPlan& plan, const AppLaunch& app) {
  std::vector<std::string> options = ApplicationJvmOptions(plan, app);
  if (!plan.updatesApi.empty()) options.push_back("-Xbootclasspath/a:" + plan.updatesApi);
  return options;
}

// Puts the application's class data first in `options`: an archive of the
// classes it loads at its start, made in the background from what an
// earlier start loaded and mapped by the JVM at later ones
// (runtime/app_class_data.h). First, so that the application's own -Xlog
// options come after the quiet one and win. An in-process start (`spawned`
// false) may give the JVM the class path through a view, as it gives the
// application its real class path as java.class.path; a child `java` shows
// the application the class path it is given, so it gets the real one, and
// finds the component's updates API on its boot class path: as a jar the
// archive holds when class data is given, as the folder otherwise. Returns
// the class path to give the JVM.
std::vector<std::string> AddAppClassData(std::vector<std::string>& options, const LaunchPlan& plan,
                                         const AppLaunch& app, bool spawned) {
  std::vector<std::string> classPath;
  std::vector<std::string> classData = AppClassDataOptions(
      {plan.ownFolder, PathJoin(plan.masterFolder, {plan.runtimeFolder}), app.classPath, options,
       AppClassDataWanted(), spawned ? "" : ClassPathViewFolder(plan.ownFolder),
       spawned ? plan.updatesApi : ""},
      &classPath);
  if (spawned && classData.empty() && !plan.updatesApi.empty())
    options.push_back("-Xbootclasspath/a:" + plan.updatesApi);
  options.insert(options.begin(), classData.begin(), classData.end());
  return classPath;
}

// ---------------------------------------------------------------------------
// The ways to run a plan
// ---------------------------------------------------------------------------

// Runs a child and waits: its exit status, or -1 when it did not start;
// `signal`, when given, gets the signal that ended it (0: none).
int SpawnAndWait(const std::vector<std::string>& args, int* signal = nullptr) {
  std::unique_ptr<Spawner> spawner = CreateSpawner();
  SetSpawnerExe(*spawner, args[0].c_str());
  for (size_t i = 1; i < args.size(); ++i) AddSpawnerArg(*spawner, args[i].c_str());
  int result = runSpawnerAndWait(*spawner, signal);
  FreeSpawner(std::move(spawner));
  return result;
}

// The application's child has ended: its watch judges the start.
int SpawnedApplicationEnded(const LaunchPlan& plan, int status, int signal) {
  if (plan.watch) {
    plan.watch->Ended(
        {.jvmCameUp = status >= 0, .exited = signal == 0, .status = signal != 0 ? signal : status});
  }
  return status;
}

// The arguments of the class the plan names: the launch-properties file's
// path, then the rest.
std::vector<std::string> PlanArguments(const LaunchPlan& plan) {
  std::vector<std::string> arguments{plan.propertiesPath};
  arguments.insert(arguments.end(), plan.arguments.begin(), plan.arguments.end());
  return arguments;
}

// The compatibility class as a child of the java to test, waited for.
int RunCompatibilityTest(const LaunchPlan& plan) {
  if (plan.mainClass.empty()) {
    // A launch file older than version 3 names no compatibility class;
    // starting java without a class could only fail.
    LogLine("[Extractor] No JRE compatibility class in the launch file\n");
    return -1;
  }
  std::vector<std::string> args = BuildSpawnArgs(
      plan.executable, plan.mainClass, plan.OptionTexts(), plan.classPath, PlanArguments(plan));
  CloseLog();
  return SpawnAndWait(args);
}

// A handed-over folder other than the one the JVM was made for: its
// application in a child `java`, waited for.
int RunHandedOverElsewhere(const LaunchPlan& plan, const std::string& dir) {
  std::optional<AppLaunch> other = HandedOverApplication(plan, dir, plan.userArgs);
  if (!other) return SpawnedApplicationEnded(plan, 1, 0);
  int signal = 0;
  int status = SpawnAndWait(
      BuildSpawnArgs(plan.executable, other->mainClass, SpawnedApplicationOptions(plan, *other),
                     other->classPath, other->args),
      &signal);
  return SpawnedApplicationEnded(plan, status, signal);
}

// In-process through JNI: the component as the first stage, then the
// application it hands over to. The application's status, or std::nullopt
// when the JVM could not run it (a spawn follows).
std::optional<int> RunInProcess(const LaunchPlan& plan) {
  LogLine("[Extractor] Force spawn is %d so attempting to launch via JNI\n", 0);
  LogStart("JNI Launch");
  const std::optional<AppLaunch>& app = plan.application;
  FirstStage first{
      plan.mainClass,
      plan.classPath,
      PlanArguments(plan),
      app ? app->dir : "",
      [&plan](const std::string& folder) { HandedOver(plan, FolderToStart(plan, folder, false)); },
      plan.updatesApi.empty() ? "" : PathJoin(plan.updatesApi, {kUpdatesApiClass})};
  std::vector<std::string> options = app ? ApplicationJvmOptions(plan, *app) : plan.OptionTexts();
  std::vector<std::string> jvmClassPath;
  if (app) jvmClassPath = AddAppClassData(options, plan, *app, false);
  // An application that ends through System.exit, or whose JVM aborts,
  // ends this process from inside the JVM: its watch hears of it there.
  const JvmEndHooks hooks{StartWatch::ExitedInProcess, StartWatch::AbortedInProcess};
  JNIOutcome outcome = JNILaunchStages(
      app ? app->mainClass : plan.mainClass, RuntimeHome(plan.masterFolder, plan.runtimeFolder),
      options, jvmClassPath, app ? app->args : std::vector<std::string>{}, &first,
      app ? &app->classPath : nullptr, plan.watch ? &hooks : nullptr);
  LogLine("[Extractor] Return code for JNI launch was %d\n", outcome.ran ? outcome.status : -1);
  LogEnd("JNI Launch");
  if (!outcome.ran) return std::nullopt;
  if (outcome.handOverElsewhere.empty()) {
    // Status 1 after main ran is its uncaught exception.
    if (plan.watch) {
      plan.watch->Ended({.threw = outcome.status != 0, .exited = true, .status = outcome.status});
    }
    return outcome.status;
  }
  return RunHandedOverElsewhere(plan, outcome.handOverElsewhere);
}

// The spawned form of a start: the component as a child of its own, told to
// write the folder it hands over to into a file; then that folder's
// application as a second child. The status of the last child run, or -1
// when the first did not start.
int RunSpawned(const LaunchPlan& plan) {
  std::string handOverFile = plan.propertiesPath + "-handover";
  std::vector<std::string> options = plan.OptionTexts();
  options.push_back(std::string("-D") + kHandOverFileProperty + "=" + handOverFile);
  std::vector<std::string> args =
      BuildSpawnArgs(plan.executable, plan.mainClass, options, plan.classPath, PlanArguments(plan));
  CloseLog();
  int status = SpawnAndWait(args);
  std::string next;
  if (UniqueFile file{fopen(handOverFile.c_str(), "rb")}) {
    char buffer[4096];
    size_t n = fread(buffer, 1, sizeof buffer, file.get());
    next.assign(buffer, n);
    while (!next.empty() && (next.back() == '\n' || next.back() == '\r')) next.pop_back();
  }
  unlink(handOverFile.c_str());
  if (status != 0 || next.empty()) return status;
  LogLine("[Extractor] The component hands over to %s\n", next.c_str());
  std::optional<AppLaunch> app = HandedOverApplication(plan, next, plan.userArgs);
  HandedOver(plan, app ? app->dir : next);
  if (!app) return SpawnedApplicationEnded(plan, 1, 0);
  std::vector<std::string> appOptions = ApplicationJvmOptions(plan, *app);
  std::vector<std::string> classPath = AddAppClassData(appOptions, plan, *app, true);
  int signal = 0;
  status = SpawnAndWait(
      BuildSpawnArgs(plan.executable, app->mainClass, appOptions, classPath, app->args), &signal);
  return SpawnedApplicationEnded(plan, status, signal);
}

// The application's runtime, in-process unless spawning is forced or the
// JVM could not run it.
int RunApplication(const LaunchPlan& plan) {
  LogLine("[Extractor] JRE folder is %s\n",
          PathJoin(plan.masterFolder, {plan.runtimeFolder}).c_str());
  BundleLoader(RuntimeBundle(plan.masterFolder, plan.runtimeFolder));
  LogLine("[Extractor] Adjusted JRE folder is %s\n",
          RuntimeHome(plan.masterFolder, plan.runtimeFolder).c_str());
  if (!ForceSpawn()) {
    if (std::optional<int> status = RunInProcess(plan)) return *status;
    LogLine("[Extractor] JNI launch failed. Attempting legacy spawn instead\n");
  }
  LogLine("[Extractor] Attempting spawn launch\n");
  LogStart("Spawn launch");
  return RunSpawned(plan);
}

void LogPlan(const LaunchPlan& plan) {
  LogLine("[Extractor] [Launch] Executable: %s\n", plan.executable.c_str());
  LogLine("[Extractor] [Launch] Class: %s\n", plan.mainClass.c_str());
  for (size_t i = 0; i < plan.options.size(); ++i) {
    LogLine("[Extractor] [Launch] JVM Argument %d: %s\n", static_cast<int>(i),
            plan.options[i].text.c_str());
  }
  for (size_t i = 0; i < plan.classPath.size(); ++i) {
    LogLine("[Extractor] [Launch] ClassPath %d: %s\n", static_cast<int>(i),
            plan.classPath[i].c_str());
  }
  std::vector<std::string> arguments = PlanArguments(plan);
  for (size_t i = 0; i < arguments.size(); ++i) {
    LogLine("[Extractor] [Launch] App Argument %d: %s\n", static_cast<int>(i),
            arguments[i].c_str());
  }
  LogLine("[Extractor] This is a newer extractor... launchclass is %d\n",
          static_cast<int>(plan.mode));
}

}  // namespace

void SetHandOverHook(std::function<void()> hook) {
  HandOverHook() = std::move(hook);
}

void PreloadRuntime(const std::string& masterFolder, const std::string& jreFolder) {
  if (!ForceSpawn()) PreloadJVMLibrary(RuntimeHome(masterFolder, jreFolder));
}

void SetForceSpawn(bool forceSpawn) {
  gForceSpawn.store(forceSpawn);
}
bool ForceSpawn() {
  return gForceSpawn.load();
}

std::vector<std::string> BuildSpawnArgs(const std::string& executable,
                                        const std::string& classToRun,
                                        const std::vector<std::string>& jvmOptions,
                                        const std::vector<std::string>& classPath,
                                        const std::vector<std::string>& appArguments) {
  std::vector<std::string> args;
  auto add = [&args](const std::string& text) {
    if (args.size() < kMaxSpawnArgs) args.push_back(text);
  };
  add(executable);
  for (const std::string& option : jvmOptions) add(option);
  std::string joined;
  for (size_t i = 0; i < classPath.size(); ++i) {
    if (i > 0) joined += ':';
    joined += classPath[i];
  }
  if (joined.size() > kMaxJoinedClassPath) joined.resize(kMaxJoinedClassPath);
  if (!joined.empty()) {
    add("-cp");
    add(joined);
  }
  add(classToRun);
  for (const std::string& argument : appArguments) add(argument);
  for (size_t i = 0; i < args.size(); ++i) {
    LogLine("[Extractor][Spawn][%d] %s\n", static_cast<int>(i), args[i].c_str());
  }
  return args;
}

LaunchOutcome LaunchApp(const LaunchRequest& request, const PropertyBlock& block) {
  LogStart("Launching");
  const bool application = request.mode == kLaunchApplication;
  LogLine("[Extractor] Launching '%s' from master folder '%s' of class %d using JRE '%s'\n",
          request.versionFolder.c_str(), request.masterFolder.c_str(),
          static_cast<int>(request.mode),
          (application ? request.runtimeName : request.javaToTest).c_str());
  if (!application && request.mode != kLaunchCompatibilityTest) return {};

  LaunchPlan plan;
  if (Status planned = PlanLaunch(request, block, &plan); !planned.ok()) return {planned, 1};
  // Its library loads while the launch is prepared.
  if (application) PreloadRuntime(plan.masterFolder, plan.runtimeFolder);
  if (Status prepared = PrepareLaunch(plan); !prepared.ok()) return {prepared, 99};
  LogPlan(plan);

  int result = application ? RunApplication(plan) : RunCompatibilityTest(plan);
  if (result < 0) {
    LogLine("***************************\n");
    LogLine(
        "[ERROR] Attempt to launch app failed with return code %ld! (app likely did not launch at "
        "all)\n",
        static_cast<long>(result));
    LogLine("***************************\n");
  }
  return {Status::Ok(), result};
}

}  // namespace qv
