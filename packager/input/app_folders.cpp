#include "packager/input/app_folders.h"

#include <filesystem>
#include <set>

#include "common/layout.h"
#include "launch/launch_file.h"
#include "packager/input/input_tree.h"
#include "packager/input/splash_image.h"

namespace qv::packager {

namespace {

namespace fs = std::filesystem;

// The component's classes, as the shipped component.jar holds them.
constexpr char kComponentClass[] = "quvelta.component.Component";
constexpr char kCompatibilityClass[] = "quvelta.component.Compatibility";
constexpr char kComponentJar[] = "component.jar";
// The updates API, as class files, that the launch gives the application.
constexpr char kUpdatesFolder[] = "updates";
constexpr const char* kLzmaTool = layout::kLzmaToolName;
constexpr char kNativeSplash[] = "nativesplash.png";
// Filled in with the installed version folder at each start.
constexpr char kAppDirVariable[] = "${APPDIR}";

// The one value of Enable-Native-Access that "java -jar" takes.
constexpr char kAllUnnamed[] = "ALL-UNNAMED";
// The first Java whose JVM takes --enable-native-access (it came with the
// foreign-function API's incubator; JNI_CreateJavaVM and java of JDK 17
// both start with --enable-native-access=ALL-UNNAMED, older ones refuse the
// unknown option and would not start at all).
constexpr int kNativeAccessFeature = 17;

}  // namespace

std::vector<std::string> ManifestJvmOptions(const AppLayout& layout,
                                            const std::vector<std::string>& runtimeModules,
                                            int feature, std::vector<std::string>& notes) {
  std::vector<std::string> options;
  std::set<std::string> modules(runtimeModules.begin(), runtimeModules.end());
  std::vector<std::string> dropped;
  auto grants = [&](const std::vector<PackageGrant>& items, const char* option) {
    for (const PackageGrant& g : items) {
      std::string module = g.item.substr(0, g.item.find('/'));
      // The JVM warns at every start about a module it does not have or a
      // package that module does not hold; "java -jar" passes over them.
      bool keep =
          g.state == PackageGrant::kOk && (runtimeModules.empty() || modules.count(module) != 0);
      if (keep) {
        options.push_back(std::string(option) + "=" + g.item + "=ALL-UNNAMED");
      } else {
        dropped.push_back(g.item);
      }
    }
  };
  grants(layout.addOpens, "--add-opens");
  grants(layout.addExports, "--add-exports");
  if (!dropped.empty()) {
    std::string list;
    for (const std::string& d : dropped) list += (list.empty() ? "" : " ") + d;
    notes.push_back("note: the main jar's Add-Opens/Add-Exports name packages the runtime does " +
                    std::string("not have; left out: ") + list);
  }
  if (!layout.enableNativeAccess.empty()) {
    if (layout.enableNativeAccess != kAllUnnamed) {
      notes.push_back("note: the main jar's Enable-Native-Access is '" + layout.enableNativeAccess +
                      "'; only " + kAllUnnamed + " is taken: left out");
    } else if (feature != 0 && feature < kNativeAccessFeature) {
      notes.push_back("note: Enable-Native-Access left out: a Java " + std::to_string(feature) +
                      " JVM does not start with --enable-native-access");
    } else {
      options.push_back(std::string("--enable-native-access=") + kAllUnnamed);
    }
  }
  return options;
}

bool MakeAppFolder(const AppInput& input, const AppLayout& layout,
                   const std::vector<std::string>& jvmOptions, const std::string& out,
                   std::string& error) {
  if (!CopyInputTree(input.inputFolder, out, error)) return false;
  for (const OutsideCopy& copy : layout.outside) {
    fs::path to = fs::path(out) / copy.rel;
    std::error_code ec;
    if (fs::is_directory(copy.source, ec)) {
      if (!CopyInputTree(copy.source, to.string(), error)) return false;
      continue;
    }
    fs::create_directories(to.parent_path(), ec);
    if (!ec) fs::copy_file(copy.source, to, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      error = "cannot copy " + copy.source + " into the bundle: " + ec.message();
      return false;
    }
  }
  // The application's own native folders and nothing else: the JVM's
  // default would add the system folders of the machine it runs on, so a
  // bundle that lacks a library would work only where it was made. The
  // runtime's own libraries are found without it (sun.boot.library.path).
  std::string libraryPath = "-Djava.library.path=";
  for (size_t i = 0; i < layout.libraryPath.size(); ++i) {
    const std::string& rel = layout.libraryPath[i];
    libraryPath +=
        (i == 0 ? "" : ":") + std::string(kAppDirVariable) + (rel.empty() ? "" : "/" + rel);
  }
  std::vector<std::string> options = {libraryPath};
  // It travels with the version it names, in the signed archive, so an
  // updated copy knows its own; the launch logs it with the JVM options.
  if (!input.displayVersion.empty()) {
    options.push_back(std::string("-D") + kDisplayVersionProperty + "=" + input.displayVersion);
  }
  options.insert(options.end(), jvmOptions.begin(), jvmOptions.end());
  LaunchFile launch;
  launch.version = 6;
  launch.mainClass = input.mainClass;
  launch.appName = input.appName;
  launch.classpath = layout.classPath;
  launch.extraArgs = input.arguments;
  launch.appJvmOptions = options;
  launch.jreCompatibilityClass = "";
  launch.postInstallClass = "";
  launch.preUninstallClass = "";
  launch.mustFork = false;
  return WriteLaunchFile(out + "/" + kLaunchFileName, launch, error) == 0;
}

bool MakeComponentFolder(const std::string& shipped, const AppInput& input, const std::string& out,
                         std::string& error) {
  std::error_code ec;
  fs::create_directories(out, ec);
  for (const char* name : {kComponentJar, kLzmaTool}) {
    if (!ec) {
      fs::copy_file(fs::path(shipped) / name, fs::path(out) / name,
                    fs::copy_options::overwrite_existing, ec);
    }
  }
  if (!ec) {
    fs::copy(fs::path(shipped) / kUpdatesFolder, fs::path(out) / kUpdatesFolder,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  }
  if (!ec) fs::permissions(fs::path(out) / kLzmaTool, fs::perms(0755), ec);
  if (ec) {
    error = "the packaging tool's component in " + shipped + " is incomplete (" + ec.message() +
            "): rebuild the packager, or give --component DIR";
    return false;
  }
  LaunchFile launch;
  launch.version = 6;
  launch.mainClass = kComponentClass;
  launch.appName = input.appName;
  launch.classpath = {kComponentJar};
  launch.jreCompatibilityClass = kCompatibilityClass;
  launch.postInstallClass = "";
  launch.preUninstallClass = "";
  launch.mustFork = false;
  if (WriteLaunchFile(out + "/" + kLaunchFileName, launch, error) != 0) return false;
  std::string splash = out + "/" + kNativeSplash;
  if (input.splashPng.empty()) return DrawNameSplash(input.appName, splash, error);
  if (!CheckSplashPng(input.splashPng, error)) return false;
  fs::copy_file(input.splashPng, splash, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    error = "cannot copy the splash image " + input.splashPng + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace qv::packager
