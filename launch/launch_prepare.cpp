// The files a start writes for itself before it runs.
#include "launch/launch_prepare.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/log.h"

namespace qv {

namespace {

constexpr int kRetries = 5;
// A launch-properties file that cannot be created is tried again, under a
// new name, after this pause.
constexpr std::chrono::milliseconds kRetryPause{500};

// Creates and writes the launch-properties file; a new name for each try.
// Its path, or "" (logged) when it cannot be had.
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
    if (!file) std::this_thread::sleep_for(kRetryPause);
  }
  if (!file) {
    LogError("Unable to write Launch Properties file! Cannot run! (%s)\n", strerror(errno));
    return "";
  }
  LogLine("[Extractor] Writing to file\n");
  // A short file would hand the Java side a cut list of properties as if
  // it were complete; it goes, so that no later reader takes it either.
  if (WriteLaunchProperties(std::move(file), block) != 0) {
    int cause = errno;
    unlink(path.c_str());
    LogError("Unable to write Launch Properties file! Cannot run! (%s)\n", strerror(cause));
    return "";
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

// The start's copy of java, named by the App Name; the runtime's java itself
// when no folder for the copy could be had.
std::string CopyOfJava(const LaunchPlan& plan) {
  std::string binDir = PathJoin(plan.masterFolder, {plan.runtimeFolder, "bin"});
  if (plan.sharedMaster) {
    binDir = OwnRuntimeBin(plan.ownFolder, PathJoin(plan.masterFolder, {plan.runtimeFolder}),
                           plan.runtimeFolder);
  }
  // Without a folder of its own for the copy, a spawn starts java itself.
  if (binDir.empty()) return plan.java;
  std::string executable = PathJoin(binDir, {plan.appName});
  // The copy is made whole under a temporary name and renamed into place,
  // and made again whenever it differs from java: a copy cut short by a
  // kill or a full disk would otherwise "start" nothing on every launch.
  RemoveStaleCopies(binDir, plan.appName);
  if (!FileExists(executable) || !SameFileContent(plan.java, executable)) {
    LogLine("[Extractor] Copying FILE %s\n", executable.c_str());
    if (!CopyFileWhole(plan.java, executable, 0755)) {
      LogError("Error setting app binary executable! (%s)\n", strerror(errno));
    }
  }
  return executable;
}

}  // namespace

Status PrepareLaunch(LaunchPlan& plan) {
  plan.executable = plan.mode == kLaunchApplication ? CopyOfJava(plan) : plan.java;
  plan.propertiesPath = WritePropertiesFile(plan.propertiesFolder, plan.properties);
  if (plan.propertiesPath.empty()) {
    return Status::System("the launch-properties file cannot be written");
  }
  return Status::Ok();
}

}  // namespace qv
