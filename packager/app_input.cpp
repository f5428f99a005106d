#include "packager/app_input.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "launch/launch_file.h"
#include "packager/command_args.h"
#include "packager/info_plist.h"
#include "packager/splash_image.h"

extern char** environ;

namespace qv::packager {

namespace {

namespace fs = std::filesystem;

// The component's classes, as the shipped component.jar holds them.
constexpr char kComponentClass[] = "quvelta.component.Component";
constexpr char kCompatibilityClass[] = "quvelta.component.Compatibility";
constexpr char kComponentJar[] = "component.jar";
constexpr char kLzmaTool[] = "lzma64";

// Runs `argv` (in `cwd` when given) with standard output and error going to
// `output`; true when it exited with 0.
bool RunTool(const std::vector<std::string>& argv, const std::string& cwd, std::string& output,
             std::string& error) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    error = std::string("cannot run ") + argv[0] + ": " + strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    error = "cannot run " + argv[0] + ": " + strerror(spawned);
    return false;
  }
  output.clear();
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::string shown = output.substr(0, 2000);
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
  error = fs::path(argv[0]).filename().string() + " failed" + (shown.empty() ? "" : ": " + shown);
  return false;
}

std::string Tool(const Jdk& jdk, const char* name) {
  return jdk.home + "/bin/" + name;
}

bool IsExecutable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The feature version of a JDK from its release file (JAVA_VERSION="17.0.9").
std::string FeatureVersion(const std::string& home) {
  std::ifstream release(home + "/release");
  std::string line;
  while (std::getline(release, line)) {
    if (line.rfind("JAVA_VERSION=", 0) != 0) continue;
    std::string digits;
    for (char c : line.substr(13)) {
      if (c == '"' && digits.empty()) continue;
      if (c < '0' || c > '9') break;
      digits.push_back(c);
    }
    // "1.8.0" numbers Java 8 as its second part.
    if (digits == "1") {
      size_t dot = line.find('.');
      digits.clear();
      for (size_t i = dot + 1; dot != std::string::npos && i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        digits.push_back(line[i]);
      }
    }
    return digits;
  }
  return "";
}

bool CopyTree(const fs::path& from, const fs::path& to, std::string& error) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (!ec) fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    error = "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

bool FindJdk(const std::string& dir, Jdk& jdk, std::string& error) {
  std::string home = dir;
  if (home.empty()) {
    const char* path = getenv("PATH");
    std::stringstream entries(path ? path : "");
    std::string entry;
    while (std::getline(entries, entry, ':')) {
      if (entry.empty()) continue;
      std::string javac = entry + "/javac";
      if (!IsExecutable(javac)) continue;
      std::error_code ec;
      fs::path real = fs::canonical(javac, ec);
      if (ec) continue;
      home = real.parent_path().parent_path().string();
      break;
    }
    if (home.empty()) {
      error =
          "no JDK found: javac is not on the PATH; give --jdk DIR (a JDK's home, with "
          "bin/jlink)";
      return false;
    }
  }
  for (const char* tool : {"jlink", "jdeps", "jar"}) {
    if (!IsExecutable(home + "/bin/" + tool)) {
      error = home + " is not a JDK (no bin/" + tool +
              "): give --jdk the home of a JDK of Java 11 or later";
      return false;
    }
  }
  jdk.home = home;
  jdk.featureVersion = FeatureVersion(home);
  if (jdk.featureVersion.empty()) jdk.featureVersion = "1";
  return true;
}

bool JarMainClass(const Jdk& jdk, const std::string& jar, std::string& mainClass,
                  std::string& error) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-manifest-XXXXXX";
  if (!mkdtemp(dir.data())) {
    error = std::string("cannot make a scratch folder: ") + strerror(errno);
    return false;
  }
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove{dir};
  std::string output;
  std::string absoluteJar = fs::absolute(jar).string();
  if (!RunTool({Tool(jdk, "jar"), "--extract", "--file", absoluteJar, "META-INF/MANIFEST.MF"}, dir,
               output, error)) {
    error = "cannot read " + jar + " as a jar: " + error;
    return false;
  }
  mainClass.clear();
  std::ifstream manifest(dir + "/META-INF/MANIFEST.MF");
  std::string line;
  bool inMainClass = false;
  while (std::getline(manifest, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A long value goes on in lines that start with one blank.
    if (inMainClass && !line.empty() && line[0] == ' ') {
      mainClass += line.substr(1);
      continue;
    }
    inMainClass = false;
    if (line.rfind("Main-Class:", 0) == 0) {
      mainClass = line.substr(11);
      while (!mainClass.empty() && mainClass.front() == ' ') mainClass.erase(0, 1);
      inMainClass = true;
    }
  }
  while (!mainClass.empty() && mainClass.back() == ' ') mainClass.pop_back();
  return true;
}

bool JarHasClass(const Jdk& jdk, const std::string& jar, const std::string& className, bool& found,
                 std::string& error) {
  std::string output;
  if (!RunTool({Tool(jdk, "jar"), "--list", "--file", jar}, "", output, error)) {
    error = "cannot read " + jar + " as a jar: " + error;
    return false;
  }
  std::string entry = className;
  std::replace(entry.begin(), entry.end(), '.', '/');
  entry += ".class";
  found = false;
  std::stringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == entry) found = true;
  }
  return true;
}

bool ModulesOf(const Jdk& jdk, const std::vector<std::string>& jars, std::string& modules,
               std::string& error) {
  std::vector<std::string> argv = {Tool(jdk, "jdeps"), "--print-module-deps",
                                   "--ignore-missing-deps", "--multi-release", "base"};
  if (!jdk.featureVersion.empty() && jdk.featureVersion != "1") {
    argv.back() = jdk.featureVersion;
  }
  if (jars.size() > 1) {
    std::string classPath;
    for (size_t i = 1; i < jars.size(); ++i) classPath += (i > 1 ? ":" : "") + jars[i];
    argv.push_back("--class-path");
    argv.push_back(classPath);
  }
  argv.push_back(jars.front());
  std::string output;
  if (!RunTool(argv, "", output, error)) {
    error = "cannot find the modules the application needs: " + error +
            "; name them with --add-modules (such as java.base,java.desktop)";
    return false;
  }
  std::set<std::string> names;
  std::string all = std::string(kBaseModules) + ",";
  std::string lastLine;
  std::stringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) lastLine = line;
  }
  all += lastLine;
  std::stringstream parts(all);
  for (std::string part; std::getline(parts, part, ',');) {
    while (!part.empty() && (part.back() == ' ' || part.back() == '\r')) part.pop_back();
    if (!part.empty()) names.insert(part);
  }
  modules.clear();
  for (const std::string& n : names) modules += (modules.empty() ? "" : ",") + n;
  return true;
}

bool MakeRuntimeBundle(const Jdk& jdk, const std::string& modules, const std::string& unpack200,
                       const std::string& bundle, Progress* progress, std::string& error) {
  if (!IsExecutable(unpack200)) {
    error = "no unpack200 tool at " + unpack200 + " for the runtime's bin/unpack200";
    return false;
  }
  std::error_code ec;
  fs::create_directories(fs::path(bundle) / "Contents" / "MacOS", ec);
  if (ec) {
    error = "cannot create " + bundle + ": " + ec.message();
    return false;
  }
  std::string home = bundle + "/Contents/Home";
  if (progress)
    progress->Step("making the runtime with jlink from " + jdk.home + " (" + modules + ")");
  std::string output;
  bool linked = RunTool({Tool(jdk, "jlink"), "--add-modules", modules, "--strip-debug",
                         "--no-header-files", "--no-man-pages", "--output", home},
                        "", output, error);
  if (progress) progress->EndStep();
  if (!linked) {
    error = "jlink could not make the runtime: " + error;
    return false;
  }
  fs::copy_file(unpack200, home + "/bin/unpack200", fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(home + "/bin/unpack200", fs::perms(0755), ec);
  if (ec) {
    error = "cannot copy " + unpack200 + " into the runtime: " + ec.message();
    return false;
  }
  // The bundle's executable: a link to the runtime's launcher library,
  // relative so it survives moves of the bundle.
  fs::create_symlink("../Home/lib/libjli.so", bundle + "/Contents/MacOS/libjli.so", ec);
  if (ec) {
    error = "cannot link the runtime's launcher library: " + ec.message();
    return false;
  }
  return WriteInfoPlist(bundle + "/Contents/Info.plist",
                        {{"CFBundleExecutable", "libjli.so"},
                         {"CFBundleIdentifier", "com.quvelta.jre"},
                         {"CFBundleName", "QuveltaJRE"},
                         {"CFBundlePackageType", "BNDL"}},
                        error);
}

bool CheckAppInput(const Jdk& jdk, AppInput& input, std::vector<std::string>& jars,
                   std::string& error) {
  std::error_code ec;
  if (!fs::is_directory(input.inputFolder, ec)) {
    error = "no input folder at " + input.inputFolder +
            ": give --input the folder that holds the application's jars";
    return false;
  }
  fs::path mainJar = fs::path(input.inputFolder) / input.mainJar;
  bool inside = !input.mainJar.empty() && !fs::path(input.mainJar).is_absolute();
  for (const fs::path& part : fs::path(input.mainJar)) {
    if (part == "..") inside = false;
  }
  if (!inside || !fs::is_regular_file(mainJar, ec)) {
    error = "no main jar " + input.mainJar + " in " + input.inputFolder +
            ": give --main-jar the jar's name inside the --input folder";
    return false;
  }
  if (input.mainClass.empty()) {
    if (!JarMainClass(jdk, mainJar.string(), input.mainClass, error)) return false;
    if (input.mainClass.empty()) {
      error = input.mainJar + " names no Main-Class in its manifest: give --main-class";
      return false;
    }
  }
  bool found = false;
  if (!JarHasClass(jdk, mainJar.string(), input.mainClass, found, error)) return false;
  if (!found) {
    error = "the main class " + input.mainClass + " is not in " + input.mainJar +
            ": give --main-class the class with main, in dotted form (such as com.example.Main)";
    return false;
  }
  jars = InputJars(input.inputFolder, mainJar.string());
  return true;
}

std::vector<std::string> InputJars(const std::string& inputFolder, const std::string& mainJar) {
  std::vector<std::string> jars = {mainJar}, others;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(inputFolder, ec)) {
    if (e.path().extension() == ".jar" && e.path() != fs::path(mainJar) && e.is_regular_file(ec)) {
      others.push_back(e.path().string());
    }
  }
  std::sort(others.begin(), others.end());
  jars.insert(jars.end(), others.begin(), others.end());
  return jars;
}

bool MakeAppFolder(const AppInput& input, const std::vector<std::string>& jars,
                   const std::string& out, std::string& error) {
  if (!CopyTree(input.inputFolder, out, error)) return false;
  LaunchFile launch;
  launch.version = 6;
  launch.mainClass = input.mainClass;
  launch.appName = input.appName;
  for (const std::string& jar : jars) {
    launch.classpath.push_back(fs::relative(jar, input.inputFolder).string());
  }
  launch.extraArgs = input.arguments;
  launch.appJvmOptions = input.javaOptions;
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
  launch.appJvmOptions = input.javaOptions;
  launch.jreCompatibilityClass = kCompatibilityClass;
  launch.postInstallClass = "";
  launch.preUninstallClass = "";
  launch.mustFork = false;
  if (WriteLaunchFile(out + "/" + kLaunchFileName, launch, error) != 0) return false;
  return DrawNameSplash(input.appName, out + "/nativesplash.png", error);
}

}  // namespace qv::packager
