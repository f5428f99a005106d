// Launch assembly and dispatch: the wrapper's single way of starting Java
// code.
//
// LaunchApp reads the launch file "QuveltaLaunch" of one version folder,
// assembles JVM options, class path, class and application arguments,
// writes the launch-properties file into that folder and starts the class:
//   launch class 0 (kLaunchApplication): with the newest private JRE of the
//     master folder, in-process through JNILaunch first and, when that fails
//     or spawning is forced, as a child process that is not waited for;
//   launch class 1 (kLaunchCompatibilityTest): the launch file's
//     compatibility class run as a child with a given java, waited for.
// Runs on the extractor's worker thread; everything goes to the run log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launch/launch_file.h"

namespace qv {

inline constexpr int kLaunchApplication = 0;
inline constexpr int kLaunchCompatibilityTest = 1;

// The process-wide force-spawn flag (false at start). When set, the JNI
// attempt of launch class 0 is skipped. The extractor sets it from the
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

// Starts the class named by masterFolder/versionFolder/QuveltaLaunch.
//   block: the caller's properties; copied, never changed.
//   appArgs: the command-line arguments passed on after the launch file's
//     extra arguments (may be empty).
//   updateUrl: published as qvstat_update_url; altUpdateUrl is published as
//     qvdyna_update_url only when updateUrl is exactly "D".
//   jreName: class 0, the private JRE's component name for PickFolder;
//     class 1, the path of the java to test. Published as qvstat_jre_name.
//   launchedFromDynprops: published as qvstat_launched_from_dynprops.
//   appName: class 0, the application's component name: the JVM is made
//     for its newest installed version, as `java -cp` of that version's
//     class path would make it, and the class of versionFolder (the
//     component) runs first in a class loader of its own. When it names a
//     version folder in the system property "quvelta.handover.app_dir",
//     that folder's main class runs next on this thread, with that folder's
//     JVM options and extra arguments and then appArgs, and with
//     "quvelta.launch_properties" naming the launch-properties file. A
//     folder other than the one the JVM was made for runs in a child
//     `java`, waited for. Spawned (JNI failed or force spawn), the component
//     is a child told to write the folder into the file named by
//     "quvelta.handover_file", and the application a second child.
// Result, class 0: the exit status of the application as java would give
// it (0, 1 after an uncaught exception, a child's status), -1 when nothing
// started. Class 1: the child's exit status (72 means compatible), 0 when a
// signal ended it, -1 when it did not start. Any other launch class starts
// nothing and gives -1.
//   ownFolder: where this start writes its own files (the launch-properties
//     file, read from "QVApps/JRE-LastSuccessfulOptions-<runtime>" there,
//     class data, and its copy of java in "QVRuntimes/<runtime>/bin", whose
//     other entries link to the runtime's); "" or masterFolder: the master
//     folder itself, with the file in the version folder and the copy in
//     the runtime's bin. Another folder is for a start of an install for
//     all users by an ordinary user, who may change nothing in masterFolder.
// Ends the process (EndProcess) with 1 when the launch file cannot be
// opened or class 0 finds no private JRE, with 99 when the launch-properties
// file cannot be created. A spawn, or an in-process run that reached main,
// closes the run log.
int LaunchApp(const std::string& masterFolder, const PropertyBlock& block,
              const std::vector<std::string>& appArgs, const std::string& versionFolder,
              const std::string& updateUrl, const std::optional<std::string>& altUpdateUrl,
              const std::string& jreName, int launchClass, const std::string& launchedFromDynprops,
              const std::string& appName = "", const std::string& ownFolder = "");

// Starts loading the JVM library of the private runtime `jreFolder` (a
// version folder of masterFolder) in the background, for an in-process
// launch of launch class 0 that is to follow (PreloadJVMLibrary); nothing
// when spawning is forced. For a caller that knows the runtime a start will
// use before it calls LaunchApp; LaunchApp does it itself otherwise.
void PreloadRuntime(const std::string& masterFolder, const std::string& jreFolder);

// Called once, on the thread that launches, when the component has handed
// over to the application's version folder (in-process or spawned), right
// before that application starts; an updater waits for it before it
// installs, so the start never sees a version appear under it.
void SetHandOverHook(std::function<void()> hook);

// The folder of the component's version folder that holds the updates API
// (quvelta.component.Updates), and its class file there. When the component
// ships it, an in-process start defines the class in the system class
// loader before the application's main runs, and a spawned one has the
// folder on its boot class path: the application sees it while its class
// path stays its own.
inline constexpr char kUpdatesApiFolder[] = "updates";
inline constexpr char kUpdatesApiClass[] = "quvelta/component/Updates.class";

// `text` with "$APPDIR" (or "${APPDIR}") replaced by appDir and "$ROOTDIR"
// (or "${ROOTDIR}") by rootDir; a longer name such as "$APPDIRS" is left as
// it is, and so is every other "$".
std::string ExpandLaunchVariables(const std::string& text, const std::string& appDir,
                                  const std::string& rootDir);

}  // namespace qv
