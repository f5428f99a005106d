#include "wrapper/install_steps.h"

#include <mutex>
#include <string>
#include <vector>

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

void RemoveTempFolders() {
  std::lock_guard guard(installMutex);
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
    if (!Lock().Acquire(flow.masterFolder, &waited)) return false;
  }
  RemoveLeftoverTempFolders(flow.masterFolder);
  SetFailureCleanup(RemoveTempFolders);
  return waited;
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

void ExtractRequiredEntry(FlowState& flow, const std::string& folder, int entry) {
  int result = ExtractSingleEntry(*flow.tailStream, folder);
  if (result == 0) return;
  LogError(
      "[Extractor] Tail entry %d is %s: this installer is incomplete or damaged, nothing of "
      "it is installed\n",
      entry, result < 0 ? "missing" : "damaged");
  EndProcess(1);
}

void PublishFolder(const std::string& from, const std::string& to) {
  if (RenameFolder(from, to) == 0) return;
  LogError("[Extractor] Unable to move %s into place\n", to.c_str());
  EndProcess(1);
}

}  // namespace qv::wrapper
