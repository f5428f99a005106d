// What the launch tests share: the sample component's folder, the request
// and the launch as the wrapper makes them, and the properties a launch
// wrote.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/helpers.h"
#include "common/process.h"
#include "gtest/gtest.h"
#include "launch/launch_app.h"
#include "launch/launch_file.h"
#include "launch/launch_properties.h"
#include "tests/support/java_tools.h"

namespace qv::launchtest {

namespace fs = std::filesystem;

using testsupport::BuildDir;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A request with the update URL "u" and the program "/w": `runtime` is the
// runtime's name for kLaunchApplication and the java to test otherwise.
inline LaunchRequest Request(const std::string& master, const std::string& folder, LaunchMode mode,
                             const std::string& runtime) {
  LaunchRequest request{.masterFolder = master, .versionFolder = folder, .mode = mode};
  (mode == kLaunchApplication ? request.runtimeName : request.javaToTest) = runtime;
  request.updateUrl = "u";
  request.program = "/w";
  return request;
}

// LaunchApp as the wrapper calls it: a launch that cannot be made ends the
// process with the status it names.
inline int Launch(const LaunchRequest& request, const PropertyBlock& block) {
  LaunchOutcome outcome = LaunchApp(request, block);
  if (!outcome.failure.ok()) EndProcess(outcome.status);
  return outcome.status;
}

inline LaunchFile ComponentLaunchFile() {
  LaunchFile launch;
  launch.version = 6;
  launch.mainClass = "quvelta.component.Component";
  launch.appName = "SampleApp";
  launch.classpath = {"component.jar"};
  launch.jreCompatibilityClass = "quvelta.component.Compatibility";
  launch.postInstallClass = "";
  launch.preUninstallClass = "";
  launch.mustFork = false;
  return launch;
}

// masterFolder/versionFolder with the launch file and the sample jar.
inline void MakeComponent(const std::string& master, const std::string& versionFolder,
                          const LaunchFile& launch) {
  std::string dir = PathJoin(master, {versionFolder});
  fs::create_directories(dir);
  chmod(dir.c_str(), 0755);
  std::string error;
  ASSERT_EQ(WriteLaunchFile(PathJoin(dir, {kLaunchFileName}), launch, error), 0) << error;
  std::string jar = BuildDir() + "/samples/component/component.jar";
  if (fs::exists(jar)) fs::copy_file(jar, PathJoin(dir, {"component.jar"}));
  std::string updates = BuildDir() + "/samples/component/updates";
  if (fs::exists(updates)) {
    fs::copy(updates, PathJoin(dir, {"updates"}), fs::copy_options::recursive);
  }
}

// The key/value pairs of the one launch-properties file in `dir`.
inline std::vector<std::pair<std::string, std::string>> PropertiesIn(
    const std::string& dir, std::string* pathOut = nullptr) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("QVLaunchProperties-")) {
      if (pathOut) *pathOut = entry.path().string();
      return ParseLaunchProperties(ReadAll(entry.path().string()));
    }
  }
  return {};
}

// A copy of a folder made of hard links where the file system allows it. A
// hard-link copy that fails part-way (across mount points) is removed first,
// or the plain copy would land inside it.
inline std::string HardLinkCopy(const std::string& from, const std::string& to) {
  return "cp -al " + ShellQuote(from) + " " + ShellQuote(to) + " 2>/dev/null || { rm -rf " +
         ShellQuote(to) + " && cp -a " + ShellQuote(from) + " " + ShellQuote(to) + "; }";
}

}  // namespace qv::launchtest
