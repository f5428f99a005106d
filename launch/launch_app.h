// Launch dispatch: the wrapper's single way of starting Java code.
//
// LaunchApp makes the plan of one version folder's launch (PlanLaunch,
// launch/launch_plan.h), writes what it names (its copy of java, the
// launch-properties file in that folder) and runs it:
//   kLaunchApplication: with the newest private JRE of the master folder,
//     in-process through JNILaunch first and, when that fails or spawning
//     is forced, as child processes that are waited for;
//   kLaunchCompatibilityTest: the launch file's compatibility class run as
//     a child with a given java, waited for.
// Runs on the extractor's worker thread; everything goes to the run log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "launch/launch_plan.h"
#include "launch/launch_properties.h"

namespace qv {

// The process-wide force-spawn flag (false at start). When set, the JNI
// attempt of kLaunchApplication is skipped. The extractor sets it from the
// dynamic property "force_spawn" before it calls LaunchApp.
void SetForceSpawn(bool forceSpawn);
bool ForceSpawn();

// The argument vector of a spawned launch: executable, every JVM option,
// "-cp" and the class path joined with ":" (only when that text is not
// empty; at most 49999 bytes are kept), the class, every application
// argument. Each entry is logged as "[Extractor][Spawn][i] ...". At most
// 1000 entries are returned; later ones are dropped.
std::vector<std::string> BuildSpawnArgs(const std::string& executable,
                                        const std::string& classToRun,
                                        const std::vector<std::string>& jvmOptions,
                                        const std::vector<std::string>& classPath,
                                        const std::vector<std::string>& appArguments);

// What a launch came to.
struct LaunchOutcome {
  // Ok unless nothing could be started for a reason the run ends on (logged
  // where it was met); `status` is then the one the program ends with: 1
  // when the launch file cannot be opened or names an App Name that cannot
  // be part of a path, or kLaunchApplication finds no private JRE; 99 when
  // the launch-properties file cannot be written.
  Status failure;
  // kLaunchApplication: the exit status of the application as java would
  // give it (0, 1 after an uncaught exception, a child's status), -1 when
  // nothing started. kLaunchCompatibilityTest: the child's exit status
  // (72 means compatible), 0 when a signal ended it, -1 when it did not
  // start. Any other mode starts nothing and gives -1.
  int status = -1;
};

// Starts the class named by masterFolder/versionFolder/QuveltaLaunch of
// `request` (launch/launch_plan.h says what each field means), with the
// caller's properties `block` (copied, never changed).
//   kLaunchApplication with an appName: the component runs first in the
//     JVM made for the application. When it names a version folder in the
//     system property "quvelta.handover.app_dir", that folder's main class
//     runs next on this thread, with that folder's JVM options and extra
//     arguments and then appArgs, and with "quvelta.launch_properties"
//     naming the launch-properties file. A folder other than the one the
//     JVM was made for runs in a child `java`, waited for. Spawned (JNI
//     failed or force spawn), the component is a child told to write the
//     folder into the file named by "quvelta.handover_file", and the
//     application a second child, each waited for.
// A spawn, or an in-process run that reached main, closes the run log.
LaunchOutcome LaunchApp(const LaunchRequest& request, const PropertyBlock& block);

// Starts loading the JVM library of the private runtime `jreFolder` (a
// version folder of masterFolder) in the background, for an in-process
// launch of kLaunchApplication that is to follow (PreloadJVMLibrary); nothing
// when spawning is forced. For a caller that knows the runtime a start will
// use before it calls LaunchApp; LaunchApp does it itself otherwise.
void PreloadRuntime(const std::string& masterFolder, const std::string& jreFolder);

// Called once, on the thread that launches, when the component has handed
// over to the application's version folder (in-process or spawned), right
// before that application starts; an updater waits for it before it
// installs, so the start never sees a version appear under it.
void SetHandOverHook(std::function<void()> hook);

}  // namespace qv
