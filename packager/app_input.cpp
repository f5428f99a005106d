#include "packager/app_input.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "launch/launch_file.h"
#include "packager/input_tree.h"
#include "packager/splash_image.h"

namespace qv::packager {

namespace {

namespace fs = std::filesystem;

// The component's classes, as the shipped component.jar holds them.
constexpr char kComponentClass[] = "quvelta.component.Component";
constexpr char kCompatibilityClass[] = "quvelta.component.Compatibility";
constexpr char kComponentJar[] = "component.jar";
// The updates API, as class files, that the launch gives the application.
constexpr char kUpdatesFolder[] = "updates";
constexpr char kLzmaTool[] = "lzma64";
constexpr char kNativeSplash[] = "nativesplash.png";

// The one value of Enable-Native-Access that "java -jar" takes.
constexpr char kAllUnnamed[] = "ALL-UNNAMED";
// The first Java whose JVM takes --enable-native-access (it came with the
// foreign-function API's incubator; JNI_CreateJavaVM and java of JDK 17
// both start with --enable-native-access=ALL-UNNAMED, older ones refuse the
// unknown option and would not start at all).
constexpr int kNativeAccessFeature = 17;

// `rel` made '/'-separated and normal; empty when it leads out of the
// folder it is relative to (absolute, or ".." past its top).
std::string InsidePath(const std::string& rel) {
  fs::path p = fs::path(rel).lexically_normal();
  if (rel.empty() || p.is_absolute() || p.empty() || p == ".") return "";
  if (*p.begin() == "..") return "";
  std::string s = p.generic_string();
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Builds the class path as the JVM's class loader searches it: each entry
// in order, the entries a jar's Class-Path names right after that jar
// (depth first), each file once.
class ClassPathBuilder {
 public:
  ClassPathBuilder(const Jdk& jdk, const std::string& inputFolder, AppLayout& layout)
      : jdk_(jdk),
        input_(inputFolder),
        root_(fs::absolute(inputFolder).lexically_normal()),
        layout_(layout) {}

  // Reads every jar named in `rels` that has not been read (one JVM start).
  bool Read(const std::vector<std::string>& rels, const std::string& className,
            std::string& error) {
    std::vector<std::string> paths, asked;
    for (const std::string& rel : rels) {
      if (facts_.count(rel) || fs::is_directory(root_ / rel)) continue;
      paths.push_back((root_ / rel).string());
      asked.push_back(rel);
    }
    std::vector<JarFacts> facts;
    if (!ReadJars(jdk_, paths, className, facts, error)) return false;
    for (size_t i = 0; i < asked.size(); ++i) facts_[asked[i]] = std::move(facts[i]);
    return true;
  }

  const JarFacts* Facts(const std::string& rel) const {
    auto it = facts_.find(rel);
    return it == facts_.end() ? nullptr : &it->second;
  }

  // Adds `rel` and, after it, what its Class-Path names; reads the jars
  // that are reached for the first time.
  bool Add(const std::string& rel, std::string& error) {
    if (!seen_.insert(rel).second) return true;
    layout_.classPath.push_back(rel);
    if (fs::is_directory(root_ / rel)) return true;
    if (!Read({rel}, "", error)) return false;
    const JarFacts& jar = facts_[rel];
    if (!jar.problem.empty()) {
      error = "cannot read " + input_ + "/" + rel + " as a jar (" + jar.problem +
              "): remove it from the input folder, or leave it out with --class-path";
      return false;
    }
    layout_.jarFiles.push_back((root_ / rel).string());
    std::vector<std::string> named;
    for (const ClassPathReference& ref : jar.classPath) {
      std::string where = input_ + "/" + rel + " names '" + ref.entry + "' in its Class-Path";
      std::string target;
      if (!ref.file.empty()) {
        fs::path file = fs::path(ref.file).lexically_normal();
        fs::path relative = file.lexically_relative(root_);
        target = relative.empty() ? "" : InsidePath(relative.string());
      }
      if (target.empty()) {
        layout_.notes.push_back("warning: " + where +
                                ", which is outside the input folder: left out of the class "
                                "path (copy it into the input folder to ship it)");
        continue;
      }
      std::error_code ec;
      if (!fs::exists(root_ / target, ec)) {
        error = where + ", but there is no " + input_ + "/" + target + ": put it there, or leave " +
                rel + " out with --class-path";
        return false;
      }
      named.push_back(target);
    }
    if (!Read(named, "", error)) return false;
    for (const std::string& target : named) {
      if (!Add(target, error)) return false;
    }
    return true;
  }

 private:
  const Jdk& jdk_;
  std::string input_;
  fs::path root_;
  AppLayout& layout_;
  std::map<std::string, JarFacts> facts_;
  std::set<std::string> seen_;
};

}  // namespace

bool CheckAppInput(const Jdk& jdk, AppInput& input, AppLayout& layout, std::string& error) {
  layout = AppLayout();
  std::error_code ec;
  if (!fs::is_directory(input.inputFolder, ec)) {
    error = "no input folder at " + input.inputFolder +
            ": give --input the folder that holds the application's jars";
    return false;
  }
  std::string mainJar = InsidePath(input.mainJar);
  if (mainJar.empty() || !fs::is_regular_file(fs::path(input.inputFolder) / mainJar, ec)) {
    error = "no main jar " + input.mainJar + " in " + input.inputFolder +
            ": give --main-jar the jar's name inside the --input folder";
    return false;
  }

  // The class path before the Class-Path entries: --class-path as given
  // (the main jar first when it does not place it), else every jar of the
  // input in byte order of the path, the main jar first.
  std::vector<std::string> base;
  std::vector<std::string> inputJars;
  for (const std::string& rel : InputFiles(input.inputFolder, &layout.notes)) {
    if (EndsWith(rel, ".jar")) inputJars.push_back(rel);
  }
  if (!input.classPath.empty()) {
    std::stringstream parts(input.classPath);
    for (std::string part; std::getline(parts, part, ':');) {
      if (part.empty()) continue;
      std::string rel = InsidePath(part);
      if (rel.empty()) {
        error = "the --class-path entry " + part +
                " is outside the input folder: give paths relative to --input, inside it";
        return false;
      }
      fs::path file = fs::path(input.inputFolder) / rel;
      if (!fs::exists(file, ec)) {
        error = "the --class-path entry " + part + " does not exist in " + input.inputFolder +
                ": give the jars' paths relative to --input";
        return false;
      }
      if (!fs::is_regular_file(file, ec)) {
        error = "the --class-path entry " + part +
                " is not a file: give jars (paths relative to --input)";
        return false;
      }
      base.push_back(rel);
    }
    if (std::find(base.begin(), base.end(), mainJar) == base.end()) {
      base.insert(base.begin(), mainJar);
    }
  } else {
    base.push_back(mainJar);
    for (const std::string& rel : inputJars) {
      if (rel != mainJar) base.push_back(rel);
    }
  }

  ClassPathBuilder builder(jdk, input.inputFolder, layout);
  // One JVM start reads them all, and tells for each whether it holds the
  // main class (its own Main-Class when none is given).
  if (!builder.Read(base, input.mainClass, error)) return false;
  const JarFacts& main = *builder.Facts(mainJar);
  if (!main.problem.empty()) {
    error = "cannot read " + input.mainJar + " as a jar: " + main.problem;
    return false;
  }
  layout.addOpens = main.addOpens;
  layout.addExports = main.addExports;
  layout.enableNativeAccess = main.enableNativeAccess;
  auto addOthers = [&] {
    std::set<std::string> onPath(layout.classPath.begin(), layout.classPath.end());
    for (const std::string& rel : inputJars) {
      if (!onPath.count(rel))
        layout.otherJars.push_back(
            (fs::absolute(input.inputFolder) / rel).lexically_normal().string());
    }
  };
  if (!input.needsMainClass) {
    for (const std::string& rel : base) {
      if (!builder.Add(rel, error)) return false;
    }
    addOthers();
    return true;
  }
  if (input.mainClass.empty()) {
    input.mainClass = main.mainClass;
    if (input.mainClass.empty()) {
      error = input.mainJar + " names no Main-Class in its manifest: give --main-class";
      return false;
    }
  }
  for (const std::string& rel : base) {
    if (!builder.Add(rel, error)) return false;
  }
  addOthers();

  // The main class may live in any jar of the class path, as for java -cp.
  bool found = main.hasClass;
  if (!found) {
    std::vector<std::string> jars(layout.classPath.begin(), layout.classPath.end());
    ClassPathBuilder asker(jdk, input.inputFolder, layout);
    if (!asker.Read(jars, input.mainClass, error)) return false;
    for (const std::string& rel : jars) {
      const JarFacts* facts = asker.Facts(rel);
      if (facts && facts->hasClass) found = true;
    }
  }
  if (!found) {
    error = "the main class " + input.mainClass + " is not in " + input.mainJar +
            ": give --main-class the class with main (in a jar of the class path), in dotted "
            "form (such as com.example.Main)";
    return false;
  }
  return true;
}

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
  LaunchFile launch;
  launch.version = 6;
  launch.mainClass = input.mainClass;
  launch.appName = input.appName;
  launch.classpath = layout.classPath;
  launch.extraArgs = input.arguments;
  launch.appJvmOptions = jvmOptions;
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
