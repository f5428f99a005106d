#include "wrapper/install_steps.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive/entry_scan.h"
#include "archive/unarchiver.h"
#include "common/fs.h"
#include "common/install_fs.h"
#include "common/layout.h"
#include "common/log.h"
#include "common/process.h"
#include "install/installation.h"

namespace qv::wrapper {

namespace {

// This run's installation: the install lock, its temporary folders and
// what it has put in place. Made on the worker thread by BeginInstall and
// kept until the process ends; the failure cleanup may run on another
// thread that ends the process, which the installation's own lock allows.
std::atomic<install::Installation*> current{nullptr};

// "nothing of it is installed", or which of its folders are: a failure
// after a component got its final name must not say the bundle left no
// trace.
std::string InstalledSoFar() {
  install::Installation* installation = current.load();
  std::vector<std::string> published;
  if (installation) published = installation->published();
  if (published.empty()) return "nothing of it is installed";
  std::string names;
  for (const std::string& name : published) names += (names.empty() ? "" : ", ") + name;
  return "of it only " + names + (published.size() == 1 ? " was" : " were") + " installed";
}

void RemoveTempFolders() {
  install::Installation* installation = current.load();
  if (!installation) return;
  for (const std::string& name : installation->published())
    LogLine("[Extractor] This failed install had put %s in place\n", name.c_str());
  for (const std::string& folder : installation->Abandon())
    LogLine("[Extractor] Removed %s of this failed install\n", folder.c_str());
}

}  // namespace

bool BeginInstall(FlowState& flow) {
  if (!current.load()) current = new install::Installation(flow.masterFolder);  // lives until exit
  install::Installation& installation = *current.load();
  bool waited = false;
  if (!installation.Lock(&waited).ok()) {
    LogError(
        "[Extractor] Another install into %s did not finish in time; nothing is installed, "
        "start again once it has\n",
        flow.masterFolder.c_str());
    EndProcess(1);
  }
  if (!installation.locked()) return false;
  SetFailureCleanup(RemoveTempFolders);
  return waited;
}

void RemoveLeftoversWhenIdle(const FlowState& flow) {
  InstallLock lock;
  if (!lock.TryAcquire(flow.masterFolder)) return;
  RemoveLeftoverTempFolders(flow.masterFolder);
}

void EndInstall() {
  SetFailureCleanup(nullptr);
  if (install::Installation* installation = current.load()) installation->Unlock();
}

void TrackTempFolder(const std::string& folder) {
  if (install::Installation* installation = current.load()) installation->Own(folder);
}

std::string MakeInstallFolder(const char* what) {
  std::string folder;
  install::Installation* installation = current.load();
  Status made = installation ? installation->NewFolder(folder) : Status::System("no install");
  if (!made.ok()) {
    LogError("Unable to create %s Temp folder (%s)\n", what, strerror(errno));
    EndProcess(1);
  }
  return folder;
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
  // The unarchiver has said why it stopped (a file it cannot write, a
  // signature that does not verify).
  if (result == kExtractStopped) EndProcess(1);
  LogError("[Extractor] Tail entry %d is %s: this installer is incomplete or damaged, %s\n", entry,
           result < 0 ? "missing" : "damaged", InstalledSoFar().c_str());
  EndProcess(1);
}

void PublishFolder(const std::string& from, const std::string& to) {
  install::Installation* installation = current.load();
  if (installation && installation->Publish(from, to).ok()) return;
  LogError("[Extractor] Unable to move %s into place, %s\n", to.c_str(), InstalledSoFar().c_str());
  EndProcess(1);
}

void PublishRuntimeFolder(const std::string& from, const std::string& to,
                          const std::function<void(const std::string& bundle)>& renamed) {
  install::Installation* installation = current.load();
  if (installation && installation->PublishRuntime(from, to, renamed).ok()) return;
  LogError("[Extractor] Unable to move %s into place, %s\n",
           (to + layout::kRuntimeBundleSuffix).c_str(), InstalledSoFar().c_str());
  EndProcess(1);
}

}  // namespace qv::wrapper
