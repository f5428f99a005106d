// Launch assembly and dispatch.
#include "launch/launch_app.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/log.h"
#include "common/process.h"
#include "launch/bundle_loader.h"
#include "launch/jni_launch.h"
#include "launch/spawner.h"
#include "runtime/app_class_data.h"
#include "ui/url_handler.h"

namespace qv {

namespace {

// Written by the worker thread before it launches; atomic so that a read
// from any other thread is still well defined.
std::atomic<bool> gForceSpawn{false};

constexpr size_t kMaxSpawnArgs = 1000;
constexpr size_t kMaxJoinedClassPath = 50000 - 1;  // the limit counts the NUL
constexpr int kRetries = 5;
// A locked LSO or launch-properties file is tried again after this pause.
constexpr std::chrono::milliseconds kRetryPause{500};

void PauseBeforeRetry() {
  std::this_thread::sleep_for(kRetryPause);
}

// Opens the LSO file `path`, folder/QVApps/<name>, retrying while it exists
// but does not open (another process may be rewriting it). nullptr when it
// cannot be had. Its options reach the JVM, so only a file that nobody else
// may have planted or changed counts (OpenTrustedFile).
UniqueFile OpenLsoFile(const std::string& folder, const std::string& path) {
  LogLine("[Extractor] Reading %s\n", path.c_str());
  const std::string name = path.substr(path.rfind('/') + 1);
  std::string refused;
  UniqueFile file(OpenTrustedFileForReading(folder, {"QVApps", name}, &refused));
  if (file) return file;
  if (FileExists(path) && refused.empty()) {
    for (int retry = 0; retry < kRetries; ++retry) {
      LogLine("[Extractor] LSO file does exist. Retrying (%d)...", retry);
      file.reset(OpenTrustedFileForReading(folder, {"QVApps", name}, &refused));
      if (file || !refused.empty()) break;
      PauseBeforeRetry();
    }
    if (file) return file;
  }
  if (!refused.empty()) {
    LogError("[Extractor] Refusing the JRE LSO file %s: %s\n", path.c_str(), refused.c_str());
    return nullptr;
  }
  LogError("JRE LSO file does not exist\n");
  return nullptr;
}

// Creates and writes the launch-properties file; a new name for each try.
// Its path, or the process ends with 99: the Java side cannot run without
// its properties.
std::string WritePropertiesFile(const std::string& appDir, const PropertyBlock& block) {
  LogLine("[Extractor] Writing launch properties file\n");
  // Files of earlier starts that ended would otherwise pile up, one a start.
  RemoveUnusedLaunchProperties(appDir);
  std::string path = LaunchPropertiesPath(appDir);
  LogLine("[Extractor] Writing launch properties to %s (length: %d)\n", path.c_str(),
          static_cast<int>(block.Length()));
  UniqueFile file = CreateLaunchPropertiesFile(path);
  for (int retry = 0; !file && retry < kRetries; ++retry) {
    path = LaunchPropertiesPath(appDir);
    LogLine("[Retry] Writing launch properties to %s\n", path.c_str());
    file = CreateLaunchPropertiesFile(path);
    if (!file) PauseBeforeRetry();
  }
  if (!file) {
    LogError("Unable to write Launch Properties file! Cannot run! (%s)\n", strerror(errno));
    EndProcess(99);
  }
  LogLine("[Extractor] Writing to file\n");
  // A short file would hand the Java side a cut list of properties as if
  // it were complete; it goes, so that no later reader takes it either.
  if (WriteLaunchProperties(std::move(file), block) != 0) {
    int cause = errno;
    unlink(path.c_str());
    LogError("Unable to write Launch Properties file! Cannot run! (%s)\n", strerror(cause));
    EndProcess(99);
  }
  LogLine("[Extractor] Finished writing launch properties file\n");
  return path;
}

// Removes the temporary copies "<name>.qvnew-<pid>-<n>" of java in binDir
// whose process is gone: a start killed between writing its copy and giving
// it its name leaves one, and nothing else would ever remove it. A living
// start's copy is left to it.
void RemoveStaleCopies(const std::string& binDir, const std::string& name) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(binDir.c_str()), closedir);
  if (!dir) return;
  const std::string prefix = name + ".qvnew-";
  while (dirent* e = readdir(dir.get())) {
    std::string_view entry = e->d_name;
    if (!entry.starts_with(prefix)) continue;
    long pid = atol(std::string(entry.substr(prefix.size())).c_str());
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::string path = PathJoin(binDir, {entry});
      LogLine("[Extractor] Removing %s, left by a start that ended\n", path.c_str());
      unlink(path.c_str());
    }
  }
}

// The folder of this user's own copies of java for the runtimes of a master
// folder that other users may not change (an install for all users).
constexpr char kOwnRuntimesFolder[] = "QVRuntimes";

// A runtime folder of this user's own beside a shared runtime it may not
// write to: ownRoot/<runtime>/bin is the user's, to hold the copy of java,
// and every other entry of the runtime is a link to the shared one. java
// finds its libraries and home through ../lib of its own path, so a copy
// there starts on the shared runtime's files, which stay as they are.
// The runtime folder's bin path, or "" (logged) when it cannot be made.
std::string OwnRuntimeBin(const std::string& ownRoot, const std::string& sharedRuntime,
                          const std::string& runtimeEntry) {
  std::string runtime = PathJoin(ownRoot, {kOwnRuntimesFolder, runtimeEntry});
  std::string bin = PathJoin(runtime, {"bin"});
  // Each folder on the way must be one that only this user (or root) may
  // change: whoever else could write there could swap the copy this start
  // runs. Own folders left open are tightened.
  for (const std::string& folder :
       {ownRoot, PathJoin(ownRoot, {kOwnRuntimesFolder}), runtime, bin}) {
    if (EnsureFolder(folder) != 0) {
      LogError("Unable to make %s for this user's copy of java (%s)\n", folder.c_str(),
               strerror(errno));
      return "";
    }
    if (std::optional<std::string> refused = UntrustedFolderReason(folder)) {
      LogError("Refusing %s for this user's copy of java: %s\n", folder.c_str(), refused->c_str());
      return "";
    }
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(sharedRuntime.c_str()), closedir);
  if (!dir) {
    LogError("Unable to read the runtime %s (%s)\n", sharedRuntime.c_str(), strerror(errno));
    return "";
  }
  while (dirent* e = readdir(dir.get())) {
    std::string_view entry = e->d_name;
    if (entry == "." || entry == ".." || entry == "bin") continue;
    std::string target = PathJoin(sharedRuntime, {entry});
    std::string link = PathJoin(runtime, {entry});
    char current[5000];
    ssize_t n = readlink(link.c_str(), current, sizeof current);
    if (n >= 0 && std::string_view(current, static_cast<size_t>(n)) == target) continue;
    // Anything else under that name (a link left by another path, a file)
    // gives way: this folder is the user's own and made only here.
    RemoveTree(link);
    if (symlink(target.c_str(), link.c_str()) != 0) {
      LogError("Unable to link %s to %s (%s)\n", link.c_str(), target.c_str(), strerror(errno));
      return "";
    }
  }
  return bin;
}

// The private runtime's bundle, and the home inside it that the in-process
// launch loads the runtime from.
std::string RuntimeBundle(const std::string& masterFolder, const std::string& jreFolder) {
  return PathJoin(masterFolder, {jreFolder}) + ".plugin";
}
std::string RuntimeHome(const std::string& masterFolder, const std::string& jreFolder) {
  return PathJoin(RuntimeBundle(masterFolder, jreFolder), {"Contents", "Home"});
}

std::unique_ptr<Spawner> MakeSpawner(const std::vector<std::string>& args) {
  std::unique_ptr<Spawner> spawner = CreateSpawner();
  SetSpawnerExe(*spawner, args[0].c_str());
  for (size_t i = 1; i < args.size(); ++i) AddSpawnerArg(*spawner, args[i].c_str());
  return spawner;
}

// The system property that names the launch-properties file to the
// application, which no longer gets it as an argument.
constexpr char kLaunchPropertiesProperty[] = "quvelta.launch_properties";
constexpr char kProgramProperty[] = "quvelta.program";

std::function<void()>& HandOverHook() {
  static std::function<void()> hook;
  return hook;
}

// Runs the hand-over hook once.
void HandedOver() {
  std::function<void()> hook = std::move(HandOverHook());
  HandOverHook() = nullptr;
  if (hook) hook();
}

// The application of one version folder, assembled from its launch file as
// `java -cp <class path> <main class> <arguments>` would take it.
struct AppLaunch {
  std::string dir;
  std::string mainClass;
  std::vector<std::string> classPath;
  std::vector<std::string> jvmOptions;
  std::vector<std::string> args;
};

// The application in masterFolder/versionFolder, or std::nullopt (logged)
// when its launch file cannot be read or names no class. Its arguments are
// its launch file's extra arguments, then `userArgs`; "$APPDIR" and
// "$ROOTDIR" in its options and extra arguments are expanded.
std::optional<AppLaunch> ReadApplication(const std::string& masterFolder,
                                         const std::string& versionFolder,
                                         const std::vector<std::string>& userArgs) {
  AppLaunch app;
  app.dir = PathJoin(masterFolder, {versionFolder});
  std::optional<LaunchFile> launch = ReadLaunchFile(PathJoin(app.dir, {kLaunchFileName}));
  if (!launch || launch->mainClass.empty()) {
    LogLine("[Extractor] No application to start in %s\n", app.dir.c_str());
    return std::nullopt;
  }
  app.mainClass = launch->mainClass;
  for (const std::string& entry : launch->classpath) {
    std::string path = app.dir;
    PathAppend(path, entry);
    app.classPath.push_back(path);
  }
  for (const std::string& option : launch->appJvmOptions) {
    if (!option.empty())
      app.jvmOptions.push_back(ExpandLaunchVariables(option, app.dir, masterFolder));
  }
  for (const std::string& extra : launch->extraArgs) {
    app.args.push_back(ExpandLaunchVariables(extra, app.dir, masterFolder));
  }
  app.args.insert(app.args.end(), userArgs.begin(), userArgs.end());
  LogLine("[Extractor] Application %s from %s (%zu class path entries, %zu options)\n",
          app.mainClass.c_str(), app.dir.c_str(), app.classPath.size(), app.jvmOptions.size());
  return app;
}

// The application a first stage handed over to, when that is a version
// folder of this master folder that nobody else may have changed.
std::optional<AppLaunch> HandedOverApplication(const std::string& masterFolder,
                                               const std::string& dir,
                                               const std::vector<std::string>& userArgs) {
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
std::vector<std::string> ApplicationJvmOptions(const std::vector<std::string>& base,
                                               const AppLaunch& app,
                                               const std::string& propertiesPath,
                                               const std::string& program) {
  std::vector<std::string> options = base;
  options.insert(options.end(), app.jvmOptions.begin(), app.jvmOptions.end());
  std::string command = "-Dsun.java.command=" + app.mainClass;
  for (const std::string& arg : app.args) command += " " + arg;
  options.push_back(command);
  options.push_back(std::string("-D") + kLaunchPropertiesProperty + "=" + propertiesPath);
  // The bundle's program, for an application that restarts itself into a
  // newer version (quvelta.component.Updates).
  if (!program.empty()) options.push_back(std::string("-D") + kProgramProperty + "=" + program);
  return options;
}

// ApplicationJvmOptions for a child `java`, which also finds the
// component's updates API (the folder `updatesApi`, when not empty) on its
// boot class path, so that java.class.path stays the application's.
std::vector<std::string> SpawnedApplicationOptions(const std::vector<std::string>& base,
                                                   const AppLaunch& app,
                                                   const std::string& propertiesPath,
                                                   const std::string& program,
                                                   const std::string& updatesApi) {
  std::vector<std::string> options = ApplicationJvmOptions(base, app, propertiesPath, program);
  if (!updatesApi.empty()) options.push_back("-Xbootclasspath/a:" + updatesApi);
  return options;
}

// Puts the application's class data first in `options`: an archive of the
// classes it loads at its start, made in the background from what an
// earlier start loaded and mapped by the JVM at later ones
// (runtime/app_class_data.h). First, so that the application's own -Xlog
// options come after the quiet one and win. `wanted` is the wrapper's
// setting (AppClassDataWanted). With `views`, the JVM may get the class path
// through a view (in-process starts, which give the application its real
// class path as java.class.path); a child `java` shows the application the
// class path it is given, so it gets the real one. Returns the class path
// to give the JVM.
std::vector<std::string> AddAppClassData(std::vector<std::string>& options,
                                         const std::string& masterFolder,
                                         const std::string& runtimeFolder, const AppLaunch& app,
                                         std::optional<bool> wanted, bool views) {
  std::vector<std::string> classPath;
  std::vector<std::string> classData =
      AppClassDataOptions({masterFolder, runtimeFolder, app.classPath, options, wanted,
                           views ? ClassPathViewFolder(masterFolder) : ""},
                          &classPath);
  options.insert(options.begin(), classData.begin(), classData.end());
  return classPath;
}

// Runs a child and waits: its exit status, or -1 when it did not start.
int SpawnAndWait(const std::vector<std::string>& args) {
  std::unique_ptr<Spawner> spawner = MakeSpawner(args);
  int result = runSpawnerAndWait(*spawner);
  FreeSpawner(std::move(spawner));
  return result;
}

// The spawned form of a start: the component as a child of its own, told to
// write the folder it hands over to into a file; then that folder's
// application as a second child. The status of the last child run, or -1
// when the first did not start.
int SpawnComponentThenApplication(const std::string& executable, const std::string& componentClass,
                                  const std::vector<std::string>& jvmOptions,
                                  const std::vector<std::string>& componentClassPath,
                                  const std::vector<std::string>& componentArgs,
                                  const std::string& masterFolder,
                                  const std::string& propertiesPath,
                                  const std::vector<std::string>& userArgs,
                                  const std::string& program, const std::string& updatesApi,
                                  const std::string& ownFolder, const std::string& runtimeFolder) {
  std::string handOverFile = propertiesPath + "-handover";
  std::vector<std::string> options = jvmOptions;
  options.push_back(std::string("-D") + kHandOverFileProperty + "=" + handOverFile);
  std::vector<std::string> args =
      BuildSpawnArgs(executable, componentClass, options, componentClassPath, componentArgs);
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
  HandedOver();
  std::optional<AppLaunch> app = HandedOverApplication(masterFolder, next, userArgs);
  if (!app) return 1;
  std::vector<std::string> appOptions =
      SpawnedApplicationOptions(jvmOptions, *app, propertiesPath, program, updatesApi);
  std::vector<std::string> classPath =
      AddAppClassData(appOptions, ownFolder, runtimeFolder, *app, AppClassDataWanted(), false);
  return SpawnAndWait(BuildSpawnArgs(executable, app->mainClass, appOptions, classPath, app->args));
}

}  // namespace

void SetHandOverHook(std::function<void()> hook) {
  HandOverHook() = std::move(hook);
}

std::string ExpandLaunchVariables(const std::string& text, const std::string& appDir,
                                  const std::string& rootDir) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [name, value] :
         {std::pair<std::string_view, const std::string&>{"APPDIR", appDir},
          {"ROOTDIR", rootDir}}) {
      std::string plain = "$" + std::string(name);
      std::string braced = "${" + std::string(name) + "}";
      std::string_view rest = std::string_view(text).substr(i);
      size_t taken = 0;
      if (rest.starts_with(braced)) {
        taken = braced.size();
      } else if (rest.starts_with(plain)) {
        // "$APPDIRS" is another name, left as it is.
        char next = rest.size() > plain.size() ? rest[plain.size()] : '\0';
        if (!isalnum(static_cast<unsigned char>(next)) && next != '_') taken = plain.size();
      }
      if (taken > 0) {
        out += value;
        i += taken;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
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

int LaunchApp(const std::string& masterFolder, const PropertyBlock& block,
              const std::vector<std::string>& appArgs, const std::string& versionFolder,
              const std::string& updateUrl, const std::optional<std::string>& altUpdateUrl,
              const std::string& jreName, int launchClass, const std::string& launchedFromDynprops,
              const std::string& appName, const std::string& ownFolderGiven) {
  LogStart("Launching");
  // What this start writes for itself goes there; versions are read from
  // the master folder only.
  const std::string& ownFolder = ownFolderGiven.empty() ? masterFolder : ownFolderGiven;
  const bool sharedMaster = ownFolder != masterFolder;
  LogLine("[Extractor] Launching '%s' from master folder '%s' of class %d using JRE '%s'\n",
          versionFolder.c_str(), masterFolder.c_str(), launchClass, jreName.c_str());
  if (launchClass != kLaunchApplication && launchClass != kLaunchCompatibilityTest) return -1;
  const bool application = launchClass == kLaunchApplication;

  std::string appDir = PathJoin(masterFolder, {versionFolder});
  std::string launchPath = PathJoin(appDir, {kLaunchFileName});
  UniqueFile launchFile(fopen(launchPath.c_str(), "rb"));
  if (!launchFile) {
    LogError("Unable to open launch file %s\n", launchPath.c_str());
    EndProcess(1);
  }
  LaunchFile launch = ReadLaunchFile(launchFile.get());
  launchFile.reset();
  // The App Name names the copy of java made in the runtime's bin folder.
  if (!IsSafePathField(launch.appName)) {
    LogError("The launch file's App Name '%.99s' cannot be part of a path\n",
             launch.appName.c_str());
    EndProcess(1);
  }

  std::optional<std::string> jreFolder = PickFolder(masterFolder, jreName);
  std::string executable;
  std::string lsoPath;
  if (!application) {
    executable = jreName;
    LogLine("[Extractor] Checking for existing system JRE %s\n", executable.c_str());
  } else {
    if (!jreFolder) {
      LogError("No private JRE available!\n");
      EndProcess(1);
    }
    LogLine("[Extractor] Using private JRE %s\n", jreFolder->c_str());
    // Its library loads while the launch is prepared.
    PreloadRuntime(masterFolder, *jreFolder);
    std::string binDir = PathJoin(masterFolder, {*jreFolder, "bin"});
    std::string java = PathJoin(binDir, {"java"});
    if (sharedMaster) {
      binDir = OwnRuntimeBin(ownFolder, PathJoin(masterFolder, {*jreFolder}), *jreFolder);
    }
    // Without a folder of its own for the copy, a spawn starts java itself.
    executable = binDir.empty() ? java : PathJoin(binDir, {launch.appName});
    // The copy is made whole under a temporary name and renamed into place,
    // and made again whenever it differs from java: a copy cut short by a
    // kill or a full disk would otherwise "start" nothing on every launch.
    if (!binDir.empty()) RemoveStaleCopies(binDir, launch.appName);
    if (!binDir.empty() && (!FileExists(executable) || !SameFileContent(java, executable))) {
      LogLine("[Extractor] Copying FILE %s\n", executable.c_str());
      if (!CopyFileWhole(java, executable, 0755)) {
        LogError("Error setting app binary executable! (%s)\n", strerror(errno));
      }
    }
    lsoPath = PathJoin(ownFolder, {"QVApps", "JRE-LastSuccessfulOptions-" + *jreFolder});
    LogLine("[Extractor] JRE LSO file is %s\n", lsoPath.c_str());
  }

  std::vector<std::string> jvmOptions;
  if (launch.jvmMemOld > 0) jvmOptions.push_back("-Xmx" + std::to_string(launch.jvmMemOld) + "m");
  if (launch.jvmStackOld > 0) {
    jvmOptions.push_back("-Xms" + std::to_string(launch.jvmStackOld) + "m");
  }
  const size_t emptyArgs = jvmOptions.size();

  LogLine("[Extractor] Building classpath\n");
  std::vector<std::string> classPath;
  for (const std::string& entry : launch.classpath) {
    std::string path = appDir;
    PathAppend(path, entry);
    classPath.push_back(path);
  }

  LogLine("[Extractor] Creating launch properties\n");
  PropertyBlock properties = block.CopyWithRoom(PropertyBlock::kLaunchRoom);
  AddStaticProperty(properties, "update_url", updateUrl);
  if (altUpdateUrl && updateUrl == "D") AddDynamicProperty(properties, "update_url", *altUpdateUrl);
  AddStaticProperty(properties, "app_dir", appDir);
  AddStaticProperty(properties, "jre_name", jreName);
  AddStaticProperty(properties, "launched_from_dynprops", launchedFromDynprops);
  if (std::optional<std::string> url = LatestURLRequest()) {
    LogLine("[Extractor] Setting URL request dynamic property to '%s'\n", url->c_str());
    AddDynamicProperty(properties, "url_req", *url);
  }

  LogLine("[Extractor] Checking LSO file\n");
  if (!application) {
    LogError("Not a private JRE (no need to check for LSO file)\n");
  } else if (UniqueFile lso = OpenLsoFile(ownFolder, lsoPath)) {
    LogLine("[Extractor] JRE LSO file exists\n");
    LastSuccessfulOptions options = ReadLastSuccessfulOptions(lso.get());
    LogLine("[Extractor] Found %ld JVM Options\n", options.count);
    // The JVM takes at most kMaxListEntries options, the memory options
    // included; the count published is the number of options that follow it.
    size_t room = static_cast<size_t>(kMaxListEntries) - jvmOptions.size();
    if (options.options.size() > room) options.options.resize(room);
    if (static_cast<long>(options.options.size()) != std::max(options.count, 0L)) {
      LogLine("[Extractor] Using %zu of the %ld JVM options the LSO file counts\n",
              options.options.size(), options.count);
    }
    AddStaticProperty(properties, "jvm_options_count", std::to_string(options.options.size()));
    for (size_t i = 0; i < options.options.size(); ++i) {
      const std::string& option = options.options[i];
      // An empty option is no option: a spawned java would take it for the
      // class to run. It is still published as the file has it.
      std::string name = "jvm_options_" + std::to_string(i);
      if (option.empty()) {
        LogLine("[Extractor] Not passing on the empty JVM option %s\n", name.c_str());
      } else {
        jvmOptions.push_back(option);
      }
      if (option.size() > 99) {
        LogLine("[Extractor] Launch Prop: %s = %.99s...\n", name.c_str(), option.c_str());
      } else {
        LogLine("[Extractor] Launch Prop: %s = %s\n", name.c_str(), option.c_str());
      }
      AddStaticProperty(properties, name, option);
    }
  }

  std::vector<std::string> appArguments;
  // qvstat_app_dir still names the version folder; only the file is the
  // user's own when that folder is not.
  appArguments.push_back(WritePropertiesFile(sharedMaster ? ownFolder : appDir, properties));

  LogLine("[Extractor] Reading %ld extra args\n", launch.extraArgsCount);
  for (const std::string& extra : launch.extraArgs) appArguments.push_back(extra);
  if (launch.version >= 3) {
    LogLine("[Extractor] Read JRE compatibility class %s\n",
            launch.jreCompatibilityClass.value_or("").c_str());
  }
  if (launch.version >= 5) {
    // The launch file's own JVM options count only when the LSO file gave
    // none: LSO options are complete replacements.
    const bool addToJvm = jvmOptions.size() == emptyArgs;
    LogLine("[Extractor] jvmArgCount:%d emptyArgs:%d so addToJVM:%d\n",
            static_cast<int>(jvmOptions.size()), static_cast<int>(emptyArgs), addToJvm ? 1 : 0);
    LogLine("[Extractor] Additional JRE option count is %d\n",
            static_cast<int>(launch.appJvmOptionCount));
    for (const std::string& option : launch.appJvmOptions) {
      if (addToJvm && jvmOptions.size() < static_cast<size_t>(kMaxListEntries)) {
        jvmOptions.push_back(option);
        LogLine("[Extractor] Added option %s\n", option.c_str());
      } else {
        LogLine("[Extractor] Skipping option %s\n", option.c_str());
      }
    }
  }

  const std::string classToRun =
      application ? launch.mainClass : launch.jreCompatibilityClass.value_or("");
  LogLine("[Extractor] Appending %d command line args\n", static_cast<int>(appArgs.size()));
  for (const std::string& argument : appArgs) appArguments.push_back(argument);
  if (appArguments.size() > static_cast<size_t>(kMaxListEntries)) {
    LogLine("[Extractor] Passing the first %ld of %zu application arguments\n", kMaxListEntries,
            appArguments.size());
    appArguments.resize(static_cast<size_t>(kMaxListEntries));
  }

  LogLine("[Extractor] [Launch] Executable: %s\n", executable.c_str());
  LogLine("[Extractor] [Launch] Class: %s\n", classToRun.c_str());
  for (size_t i = 0; i < jvmOptions.size(); ++i) {
    LogLine("[Extractor] [Launch] JVM Argument %d: %s\n", static_cast<int>(i),
            jvmOptions[i].c_str());
  }
  for (size_t i = 0; i < classPath.size(); ++i) {
    LogLine("[Extractor] [Launch] ClassPath %d: %s\n", static_cast<int>(i), classPath[i].c_str());
  }
  for (size_t i = 0; i < appArguments.size(); ++i) {
    LogLine("[Extractor] [Launch] App Argument %d: %s\n", static_cast<int>(i),
            appArguments[i].c_str());
  }
  LogLine("[Extractor] This is a newer extractor... launchclass is %d\n", launchClass);

  int result = -1;
  if (!application) {
    if (classToRun.empty()) {
      // A launch file older than version 3 names no compatibility class;
      // starting java without a class could only fail.
      LogLine("[Extractor] No JRE compatibility class in the launch file\n");
    } else {
      std::vector<std::string> args =
          BuildSpawnArgs(executable, classToRun, jvmOptions, classPath, appArguments);
      CloseLog();
      std::unique_ptr<Spawner> spawner = MakeSpawner(args);
      result = runSpawnerAndWait(*spawner);
      FreeSpawner(std::move(spawner));
    }
  } else {
    std::string jreDir = PathJoin(masterFolder, {*jreFolder});
    LogLine("[Extractor] JRE folder is %s\n", jreDir.c_str());
    BundleLoader(RuntimeBundle(masterFolder, *jreFolder));
    std::string jreHome = RuntimeHome(masterFolder, *jreFolder);
    LogLine("[Extractor] Adjusted JRE folder is %s\n", jreHome.c_str());
    // The component's updates API, for the application to ask for a newer
    // version and restart into it.
    std::string updatesApi = PathJoin(appDir, {kUpdatesApiFolder});
    struct stat api {};
    if (lstat(PathJoin(updatesApi, {kUpdatesApiClass}).c_str(), &api) != 0 ||
        !S_ISREG(api.st_mode)) {
      updatesApi.clear();
    }
    // The JVM is made for the application the component will most likely
    // hand over to, the newest installed version: its class path is the
    // JVM's, as under `java -cp`, and the component runs beside it in a
    // class loader of its own.
    std::optional<AppLaunch> app;
    if (std::optional<std::string> appFolder =
            appName.empty() ? std::nullopt : PickFolder(masterFolder, appName)) {
      app = ReadApplication(masterFolder, *appFolder, appArgs);
    }
    const std::string& propertiesPath = appArguments.front();
    if (!ForceSpawn()) {
      LogLine("[Extractor] Force spawn is %d so attempting to launch via JNI\n", 0);
      LogStart("JNI Launch");
      FirstStage first{
          classToRun,   classPath,
          appArguments, app ? app->dir : "",
          HandedOver,   updatesApi.empty() ? "" : PathJoin(updatesApi, {kUpdatesApiClass})};
      std::vector<std::string> options =
          app ? ApplicationJvmOptions(jvmOptions, *app, propertiesPath, launchedFromDynprops)
              : jvmOptions;
      std::vector<std::string> jvmClassPath;
      if (app) {
        jvmClassPath =
            AddAppClassData(options, ownFolder, jreDir, *app, AppClassDataWanted(), true);
      }
      JNIOutcome outcome = JNILaunchStages(
          app ? app->mainClass : classToRun, jreHome, options, jvmClassPath,
          app ? app->args : std::vector<std::string>{}, &first, app ? &app->classPath : nullptr);
      LogLine("[Extractor] Return code for JNI launch was %d\n", outcome.ran ? outcome.status : -1);
      LogEnd("JNI Launch");
      if (outcome.ran && outcome.handOverElsewhere.empty()) return outcome.status;
      if (outcome.ran) {
        std::optional<AppLaunch> other =
            HandedOverApplication(masterFolder, outcome.handOverElsewhere, appArgs);
        if (!other) return 1;
        return SpawnAndWait(
            BuildSpawnArgs(executable, other->mainClass,
                           SpawnedApplicationOptions(jvmOptions, *other, propertiesPath,
                                                     launchedFromDynprops, updatesApi),
                           other->classPath, other->args));
      }
      LogLine("[Extractor] JNI launch failed. Attempting legacy spawn instead\n");
    }
    LogLine("[Extractor] Attempting spawn launch\n");
    LogStart("Spawn launch");
    result = SpawnComponentThenApplication(executable, classToRun, jvmOptions, classPath,
                                           appArguments, masterFolder, propertiesPath, appArgs,
                                           launchedFromDynprops, updatesApi, ownFolder, jreDir);
  }

  if (result < 0) {
    LogLine("***************************\n");
    LogLine(
        "[ERROR] Attempt to launch app failed with return code %ld! (app likely did not launch at "
        "all)\n",
        static_cast<long>(result));
    LogLine("***************************\n");
  }
  return result;
}

}  // namespace qv
