// launcher: starts an installed application inside this process with the
// newest private runtime of its master folder.
//
// The main thread parses the command line, reads the tail, finds the
// runtime, loads its bundle and then runs the event loop; a detached launch
// thread runs the Java main class and ends the process with the result.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/log.h"
#include "common/process.h"
#include "config/tail.h"
#include "launch/bundle_loader.h"
#include "launch/jni_launch.h"
#include "launch/start_watch.h"
#include "launcher/default_menu.h"
#include "launcher/launcher_args.h"
#include "launcher/launcher_revert.h"
#include "launcher/launcher_tail.h"
#include "platform/app.h"
#include "platform/run_loop.h"
#include "runtime/app_class_data.h"

namespace {

// Made by the main thread before the launch thread starts and then handed
// over to it whole: the launch thread keeps it on its own stack, so nothing
// the process does while ending (exit runs static destructors, and the
// application may call it through System.exit) frees it under the VM.
struct LaunchRequest {
  qv::LauncherArgs args;
  std::string masterFolder;
  std::string appName;
  std::string ownFolder;  // where the class data is kept (OwnFolder)
  std::string runtimeFolder;
};

[[noreturn]] void LaunchThread(LaunchRequest request) {
  if (!request.args.mainClass) {
    printf("[ERROR] No class specified. Exiting...\n");
    qv::EndProcess(1);
  }
  // A class path in a version that failed its starts here runs the version
  // a start runs instead; the start of a version is judged as the
  // wrapper's own starts are.
  std::optional<qv::StartWatch> watch;
  watch.emplace(request.masterFolder, request.appName, qv::StartTrialOptions{},
                request.ownFolder == request.masterFolder);
  request.args.classPath = qv::ClassPathToStart(request.args.classPath, request.masterFolder,
                                                request.appName, *watch);
  std::string version =
      qv::VersionFolderOfClassPath(request.args.classPath, request.masterFolder, request.appName);
  if (!version.empty()) {
    for (std::string& option : watch->ApplicationOptions(version, "")) {
      request.args.jvmOptions.push_back(std::move(option));
    }
  }
  // What java sets for the same command line: applications that restart
  // themselves read it.
  std::string command = "-Dsun.java.command=" + *request.args.mainClass;
  for (const std::string& arg : request.args.appArgs) command += " " + arg;
  request.args.jvmOptions.push_back(command);
  // The application's class data, as the wrapper's starts have it
  // (runtime/app_class_data.h); first, so the command line's own -Xlog
  // options win.
  std::vector<std::string> jvmClassPath;
  std::vector<std::string> classData = qv::AppClassDataOptions(
      {request.ownFolder, request.runtimeFolder, request.args.classPath, request.args.jvmOptions,
       std::nullopt, qv::ClassPathViewFolder(request.ownFolder)},
      &jvmClassPath);
  request.args.jvmOptions.insert(request.args.jvmOptions.begin(), classData.begin(),
                                 classData.end());
  if (!version.empty()) watch->HandedOver(version);
  const qv::JvmEndHooks hooks{qv::StartWatch::ExitedInProcess, qv::StartWatch::AbortedInProcess};
  qv::JNIOutcome outcome = qv::JNILaunchStages(*request.args.mainClass, request.runtimeFolder,
                                               request.args.jvmOptions, jvmClassPath,
                                               request.args.appArgs, nullptr,
                                               &request.args.classPath, &hooks);
  // Status 1 after main ran is its uncaught exception.
  watch->Ended({.jvmCameUp = outcome.ran,
                .threw = outcome.ran && outcome.status != 0,
                .status = outcome.ran ? outcome.status : 1});
  watch.reset();
  qv::EndProcess(outcome.ran ? outcome.status : 1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  // The tail marker is assembled where it is needed (ReadLauncherTail), so
  // the program never holds it whole.
  LaunchRequest request;
  request.args = ParseLauncherArgs(argc, argv);

  LogLine("----- Starting Launcher -----\n");
  for (int i = 0; i < argc; ++i) LogLine("[Launcher]\t Arg[%d]=%s\n", i, argv[i]);
  if (request.args.error) {
    printf("[ERROR] %s. Exiting...\n", request.args.error->c_str());
    EndProcess(1);
  }

  // argv[0] is only the name the launcher was started by (a bare name when
  // it came through the PATH): the tail is read from the program itself.
  std::string programPath = platform::MainExecutablePath();
  if (programPath.empty()) programPath = argv[0];
  LauncherTail tail = ReadLauncherTail(programPath);
  if (!IsSafePathField(tail.appName())) {
    LogLine("[Launcher] [ERROR] App Name '%.99s' cannot be part of a path. Exiting...\n",
            tail.appName().c_str());
    EndProcess(1);
  }
  std::string sharedDir = SharedDir(tail.installType());
  if (sharedDir.empty()) EndProcess(1);
  std::string masterFolder = MasterFolder(sharedDir, tail.appName());
  LogLine("[Launcher] Master folder is %s\n", masterFolder.c_str());

  std::string jreName = LauncherJreName(masterFolder);
  LogLine("[Launcher] JRE name is is %s\n", jreName.c_str());
  std::optional<std::string> jreEntry = PickFolder(masterFolder, jreName);
  if (!jreEntry) {
    // Nothing to load or launch: say so and stop here.
    LogLine("[Launcher] [ERROR] No JRE named %s installed in %s. Exiting...\n", jreName.c_str(),
            masterFolder.c_str());
    EndProcess(1);
  }
  LogLine("[Launcher] Located existing JRE runtime = %s\n", jreEntry->c_str());
  // A user's start of an install for all users keeps its class data in the
  // user's own master folder: it may change nothing that others run.
  request.ownFolder = OwnFolder(tail.installType(), tail.appName(), masterFolder);
  if (request.ownFolder.empty()) EndProcess(1);
  if (request.ownFolder != masterFolder) {
    LogLine("[Launcher] Installed for all users: this user's own files go to %s\n",
            request.ownFolder.c_str());
    EnsureFolder(request.ownFolder);
  }
  // A master folder of this user's own holds only this user's state.
  if (request.ownFolder != masterFolder || tail.installType() != "perm_all") {
    MakeOwnerOnly(request.ownFolder);
  }
  request.runtimeFolder = PathJoin(masterFolder, {*jreEntry});
  request.masterFolder = masterFolder;
  request.appName = tail.appName();
  LogLine("[Launcher] JRE path is %s\n", request.runtimeFolder.c_str());

  BundleLoader(request.runtimeFolder + ".plugin");

  LogLine("[Launcher] About to create NSApplication");
  platform::InitMainThread();
  LogLine("[Launcher] Created NSApplication");

  std::thread(LaunchThread, std::move(request)).detach();

  LogLine("[Launcher] About to cload OSX UI NIB");
  LoadDefaultMenu();

  platform::ActivateIgnoringOtherApps();
  platform::RunMainLoop();
  // The loop does not return in normal operation; the launch thread ends
  // the process, so wait for it.
  for (;;) pause();
}
