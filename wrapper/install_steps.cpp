#include "wrapper/install_steps.h"

#include <mutex>
#include <string>
#include <vector>

#include "archive/entry_scan.h"
#include "archive/unarchiver.h"
#include "common/fs.h"
#include "common/install_fs.h"
#include "common/log.h"
#include "common/process.h"

namespace qv::wrapper {

namespace {

// The install lock and this run's temporary folders. Set and read on the
// worker thread; the failure cleanup may run on a stage thread that ends
// the process, hence the lock.
std::mutex installMutex;
InstallLock& Lock() {
  static InstallLock* lock = new InstallLock;  // lives until exit
  return *lock;
}
std::vector<std::string>& TempFolders() {
  static auto* folders = new std::vector<std::string>;
  return *folders;
}
// The final folders this run has put in place, as entry names.
std::vector<std::string>& Published() {
  static auto* folders = new std::vector<std::string>;
  return *folders;
}

// "nothing of it is installed", or which of its folders are: a failure
// after a component got its final name must not say the bundle left no
// trace.
std::string InstalledSoFar() {
  std::lock_guard guard(installMutex);
  if (Published().empty()) return "nothing of it is installed";
  std::string names;
  for (const std::string& name : Published()) names += (names.empty() ? "" : ", ") + name;
  return "of it only " + names + (Published().size() == 1 ? " was" : " were") + " installed";
}

void RemoveTempFolders() {
  std::lock_guard guard(installMutex);
  if (!Published().empty()) {
    for (const std::string& name : Published())
      LogLine("[Extractor] This failed install had put %s in place\n", name.c_str());
  }
  // Without the lock a folder of this name might be another run's.
  if (!Lock().held()) return;
  for (const std::string& folder : TempFolders()) {
    if (RemoveTree(folder))
      LogLine("[Extractor] Removed %s of this failed install\n", folder.c_str());
  }
  TempFolders().clear();
}

}  // namespace

bool BeginInstall(FlowState& flow) {
  EnsureFolder(flow.masterFolder);
  bool waited = false;
  {
    std::lock_guard guard(installMutex);
    if (!Lock().Acquire(flow.masterFolder, &waited)) {
      if (!Lock().timedOut()) return false;
      LogError(
          "[Extractor] Another install into %s did not finish in time; nothing is installed, "
          "start again once it has\n",
          flow.masterFolder.c_str());
      EndProcess(1);
    }
  }
  RemoveLeftoverTempFolders(flow.masterFolder);
  SetFailureCleanup(RemoveTempFolders);
  return waited;
}

void RemoveLeftoversWhenIdle(const FlowState& flow) {
  std::lock_guard guard(installMutex);
  if (!Lock().TryAcquire(flow.masterFolder)) return;
  RemoveLeftoverTempFolders(flow.masterFolder);
  Lock().Release();
}

void EndInstall() {
  SetFailureCleanup(nullptr);
  std::lock_guard guard(installMutex);
  TempFolders().clear();
  Lock().Release();
}

void TrackTempFolder(const std::string& folder) {
  std::lock_guard guard(installMutex);
  TempFolders().push_back(folder);
}

void RequireWholeTail(const FlowState& flow) {
  std::vector<int> entries = {1, 2, 3, 4, 5};
  if (!Field(flow.tail.jreVersion).empty()) entries.push_back(6);
  if (!Field(flow.tail.appVersion).empty()) entries.insert(entries.end(), {7, 8});
  const int wanted = static_cast<int>(entries.size());
  EntryScan scan;
  std::optional<off_t> start = TailEntriesStart(flow.tail, flow.tailPlace.start);
  if (!start) {
    scan.problem = "missing (the tail's fields end early)";
  } else if (!flow.tailPlace.file) {
    scan.problem = "unreadable (the tail cannot be read a second time)";
  } else {
    scan = ScanEntries(flow.tailPlace.file->get(), *start, wanted);
  }
  if (scan.whole >= wanted) {
    LogLine("[Extractor] The %d tail entries this install takes are whole\n", wanted);
    return;
  }
  LogError(
      "[Extractor] Tail entry %d is %s: this installer is incomplete or damaged, nothing of "
      "it is installed\n",
      entries[static_cast<size_t>(scan.whole)], scan.problem.c_str());
  EndProcess(1);
}

void ExtractRequiredEntry(FlowState& flow, const std::string& folder, int entry) {
  int result = ExtractSingleEntry(*flow.tailStream, folder);
  if (result == 0) return;
  LogError("[Extractor] Tail entry %d is %s: this installer is incomplete or damaged, %s\n", entry,
           result < 0 ? "missing" : "damaged", InstalledSoFar().c_str());
  EndProcess(1);
}

void PublishFolder(const std::string& from, const std::string& to) {
  if (RenameFolder(from, to) == 0) {
    std::lock_guard guard(installMutex);
    Published().push_back(to.substr(to.rfind('/') + 1));
    return;
  }
  LogError("[Extractor] Unable to move %s into place, %s\n", to.c_str(), InstalledSoFar().c_str());
  EndProcess(1);
}

}  // namespace qv::wrapper
