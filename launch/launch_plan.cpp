// The launch plan: reading the launch file and the LSO file into what a
// start runs.
#include "launch/launch_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/log.h"
#include "common/set_aside.h"
#include "ui/url_handler.h"

namespace qv {

namespace {

constexpr int kLsoRetries = 5;
// A locked LSO file is tried again after this pause.
constexpr std::chrono::milliseconds kLsoRetryPause{500};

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
    for (int retry = 0; retry < kLsoRetries; ++retry) {
      LogLine("[Extractor] LSO file does exist. Retrying (%d)...", retry);
      file.reset(OpenTrustedFileForReading(folder, {"QVApps", name}, &refused));
      if (file || !refused.empty()) break;
      std::this_thread::sleep_for(kLsoRetryPause);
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

// The LSO file's options after the memory options, each published as the
// file has it; an empty one is published but not passed on.
void AddLastSuccessfulOptions(LaunchPlan& plan) {
  LogLine("[Extractor] Checking LSO file\n");
  if (plan.mode != kLaunchApplication) {
    LogError("Not a private JRE (no need to check for LSO file)\n");
    return;
  }
  UniqueFile lso = OpenLsoFile(plan.ownFolder, plan.lsoPath);
  if (!lso) return;
  LogLine("[Extractor] JRE LSO file exists\n");
  LastSuccessfulOptions options = ReadLastSuccessfulOptions(lso.get());
  LogLine("[Extractor] Found %ld JVM Options\n", options.count);
  // The JVM takes at most kMaxListEntries options, the memory options
  // included; the count published is the number of options that follow it.
  size_t room = static_cast<size_t>(kMaxListEntries) - plan.options.size();
  if (options.options.size() > room) options.options.resize(room);
  if (static_cast<long>(options.options.size()) != std::max(options.count, 0L)) {
    LogLine("[Extractor] Using %zu of the %ld JVM options the LSO file counts\n",
            options.options.size(), options.count);
  }
  AddStaticProperty(plan.properties, "jvm_options_count", std::to_string(options.options.size()));
  for (size_t i = 0; i < options.options.size(); ++i) {
    const std::string& option = options.options[i];
    // An empty option is no option: a spawned java would take it for the
    // class to run. It is still published as the file has it.
    std::string name = "jvm_options_" + std::to_string(i);
    if (option.empty()) {
      LogLine("[Extractor] Not passing on the empty JVM option %s\n", name.c_str());
    } else {
      plan.options.push_back({option, OptionSource::kLastSuccessful});
    }
    if (option.size() > 99) {
      LogLine("[Extractor] Launch Prop: %s = %.99s...\n", name.c_str(), option.c_str());
    } else {
      LogLine("[Extractor] Launch Prop: %s = %s\n", name.c_str(), option.c_str());
    }
    AddStaticProperty(plan.properties, name, option);
  }
}

// The launch file's own JVM options, which count only when the LSO file
// gave none: LSO options are complete replacements.
void AddLaunchFileOptions(LaunchPlan& plan, const LaunchFile& launch, size_t memoryOptions) {
  const bool addToJvm = plan.options.size() == memoryOptions;
  LogLine("[Extractor] jvmArgCount:%d emptyArgs:%d so addToJVM:%d\n",
          static_cast<int>(plan.options.size()), static_cast<int>(memoryOptions), addToJvm ? 1 : 0);
  LogLine("[Extractor] Additional JRE option count is %d\n",
          static_cast<int>(launch.appJvmOptionCount));
  for (const std::string& option : launch.appJvmOptions) {
    if (addToJvm && plan.options.size() < static_cast<size_t>(kMaxListEntries)) {
      plan.options.push_back({option, OptionSource::kLaunchFile});
      LogLine("[Extractor] Added option %s\n", option.c_str());
    } else {
      LogLine("[Extractor] Skipping option %s\n", option.c_str());
    }
  }
}

}  // namespace

std::vector<std::string> LaunchPlan::OptionTexts() const {
  std::vector<std::string> texts;
  texts.reserve(options.size());
  for (const PlannedOption& option : options) texts.push_back(option.text);
  return texts;
}

std::string RuntimeBundle(const std::string& masterFolder, const std::string& jreFolder) {
  return PathJoin(masterFolder, {jreFolder}) + ".plugin";
}

std::string RuntimeHome(const std::string& masterFolder, const std::string& jreFolder) {
  return PathJoin(RuntimeBundle(masterFolder, jreFolder), {"Contents", "Home"});
}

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

Status PlanLaunch(const LaunchRequest& request, const PropertyBlock& block, LaunchPlan* plan) {
  LaunchPlan& p = *plan;
  p.mode = request.mode;
  p.masterFolder = request.masterFolder;
  // What this start writes for itself goes there; versions are read from
  // the master folder only.
  p.ownFolder = request.ownFolder.empty() ? request.masterFolder : request.ownFolder;
  p.sharedMaster = p.ownFolder != p.masterFolder;
  const bool application = request.mode == kLaunchApplication;
  const std::string& jreName = application ? request.runtimeName : request.javaToTest;

  p.appDir = PathJoin(request.masterFolder, {request.versionFolder});
  std::string launchPath = PathJoin(p.appDir, {kLaunchFileName});
  UniqueFile launchFile(fopen(launchPath.c_str(), "rb"));
  if (!launchFile) {
    LogError("Unable to open launch file %s\n", launchPath.c_str());
    return Status::Refused("the launch file cannot be opened");
  }
  LaunchFile launch = ReadLaunchFile(launchFile.get());
  launchFile.reset();
  // The App Name names the copy of java made in the runtime's bin folder.
  if (!IsSafePathField(launch.appName)) {
    LogError("The launch file's App Name '%.99s' cannot be part of a path\n",
             launch.appName.c_str());
    return Status::Refused("the launch file's App Name cannot be part of a path");
  }
  p.appName = launch.appName;

  std::optional<std::string> jreFolder = PickFolder(request.masterFolder, jreName);
  if (!application) {
    p.java = request.javaToTest;
    LogLine("[Extractor] Checking for existing system JRE %s\n", p.java.c_str());
  } else {
    if (!jreFolder) {
      LogError("No private JRE available!\n");
      return Status::Refused("no private runtime");
    }
    LogLine("[Extractor] Using private JRE %s\n", jreFolder->c_str());
    p.runtimeFolder = *jreFolder;
    p.java = PathJoin(request.masterFolder, {*jreFolder, "bin", "java"});
    p.lsoPath = PathJoin(p.ownFolder, {"QVApps", "JRE-LastSuccessfulOptions-" + *jreFolder});
    LogLine("[Extractor] JRE LSO file is %s\n", p.lsoPath.c_str());
  }

  if (launch.jvmMemOld > 0) {
    p.options.push_back(
        {"-Xmx" + std::to_string(launch.jvmMemOld) + "m", OptionSource::kLaunchFileMemory});
  }
  if (launch.jvmStackOld > 0) {
    p.options.push_back(
        {"-Xms" + std::to_string(launch.jvmStackOld) + "m", OptionSource::kLaunchFileMemory});
  }
  const size_t memoryOptions = p.options.size();

  LogLine("[Extractor] Building classpath\n");
  for (const std::string& entry : launch.classpath) {
    std::string path = p.appDir;
    PathAppend(path, entry);
    p.classPath.push_back(path);
  }

  LogLine("[Extractor] Creating launch properties\n");
  p.properties = block.CopyWithRoom(PropertyBlock::kLaunchRoom);
  AddStaticProperty(p.properties, "update_url", request.updateUrl);
  if (request.altUpdateUrl && request.updateUrl == "D") {
    AddDynamicProperty(p.properties, "update_url", *request.altUpdateUrl);
  }
  AddStaticProperty(p.properties, "app_dir", p.appDir);
  AddStaticProperty(p.properties, "jre_name", jreName);
  AddStaticProperty(p.properties, "launched_from_dynprops", request.program);
  // The component starts the newest application version that is neither
  // pulled by the publisher nor set aside here after failed starts.
  if (application && !request.appName.empty()) {
    AddStaticProperty(p.properties, "set_aside",
                      SetAsideListText(ReadSetAside(request.masterFolder), request.appName));
  }
  if (std::optional<std::string> url = LatestURLRequest()) {
    LogLine("[Extractor] Setting URL request dynamic property to '%s'\n", UrlForLog(*url).c_str());
    AddDynamicProperty(p.properties, "url_req", *url);
  }
  AddLastSuccessfulOptions(p);
  // qvstat_app_dir still names the version folder; only the file is the
  // user's own when that folder is not.
  p.propertiesFolder = p.sharedMaster ? p.ownFolder : p.appDir;

  LogLine("[Extractor] Reading %ld extra args\n", launch.extraArgsCount);
  for (const std::string& extra : launch.extraArgs) p.arguments.push_back(extra);
  if (launch.version >= 3) {
    LogLine("[Extractor] Read JRE compatibility class %s\n",
            launch.jreCompatibilityClass.value_or("").c_str());
  }
  if (launch.version >= 5) AddLaunchFileOptions(p, launch, memoryOptions);

  p.mainClass = application ? launch.mainClass : launch.jreCompatibilityClass.value_or("");
  LogLine("[Extractor] Appending %d command line args\n", static_cast<int>(request.appArgs.size()));
  for (const std::string& argument : request.appArgs) p.arguments.push_back(argument);
  // The properties file's path comes first and counts against the limit.
  const size_t room = static_cast<size_t>(kMaxListEntries) - 1;
  if (p.arguments.size() > room) {
    LogLine("[Extractor] Passing the first %ld of %zu application arguments\n", kMaxListEntries,
            p.arguments.size() + 1);
    p.arguments.resize(room);
  }
  p.userArgs = request.appArgs;
  p.program = request.program;
  if (!application) return Status::Ok();

  // The component's updates API, for the application to ask for a newer
  // version and restart into it.
  p.updatesApi = PathJoin(p.appDir, {kUpdatesApiFolder});
  struct stat api {};
  if (lstat(PathJoin(p.updatesApi, {kUpdatesApiClass}).c_str(), &api) != 0 ||
      !S_ISREG(api.st_mode)) {
    p.updatesApi.clear();
  }
  p.watch = request.watch;
  // The JVM is made for the application the component will most likely
  // hand over to, the newest installed version not set aside: its class
  // path is the JVM's, as under `java -cp`, and the component runs beside
  // it in a class loader of its own.
  std::optional<std::string> appFolder;
  if (!request.appName.empty()) {
    appFolder = PickStartableFolder(request.masterFolder, request.appName);
    // With every version set aside, the newest still runs rather than
    // nothing, until the updater has brought another one.
    if (!appFolder) appFolder = PickFolder(request.masterFolder, request.appName);
  }
  if (appFolder) {
    p.application = ReadApplication(request.masterFolder, *appFolder, request.appArgs);
  }
  return Status::Ok();
}

}  // namespace qv
