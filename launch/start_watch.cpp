/*
 * Follows one start of an application from the hand-over until it is judged, and saves the outcome
 * in the master folder. HandedOver starts the clock and, for a version on trial, a timer thread.
 * The timer judges a process that is still running; Ended, also reached through the in-process
 * hooks, judges one that is over. Both hold mutex_, and whichever sets judged_ first does the
 * judging, so a start is recorded at most once. Record then updates the files under the install
 * lock.
 */
#include "launch/start_watch.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/layout.h"
#include "common/log.h"

namespace qv {

namespace {

// The watch of this process's start, for the JVM's hooks, which carry no
// context of their own. Set while a watch lives.
std::atomic<StartWatch*> gCurrent{nullptr};

// How often the timer looks for the started-fine file, and how long a
// judged start waits for an install to let it change the record.
constexpr std::chrono::milliseconds kStartedFinePoll{100};
// Record waits with mutex_ held, so Ended and the destructor can be held up for this long too.
constexpr std::chrono::seconds kRecordLockWait{10};

int64_t FreeBytes(const std::string& folder) {
  struct statvfs fs {};
  // With -1 JudgeStartEnd passes over its full-disk rule.
  if (statvfs(folder.c_str(), &fs) != 0) return -1;
  return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

long VersionOfFolder(const std::string& path, const std::string& name) {
  std::string entry = path.substr(path.find_last_of('/') + 1);
  return layout::IsVersionFolderOf(entry, name) ? layout::FolderVersion(entry) : -1;
}

}  // namespace

// setAside_ and record_ are read through master_, so it must be declared before them. Both are
// snapshots taken without the install lock, which is why Record reads the files again.
StartWatch::StartWatch(std::string master, std::string appName, const StartTrialOptions& options,
                       bool judge)
    : master_(std::move(master)),
      appName_(std::move(appName)),
      options_(options),
      judge_(judge),
      setAside_(ReadSetAside(master_)),
      record_(ReadStartTrial(master_)) {
  gCurrent.store(this);
}

bool StartWatch::NotToStart(long version) const {
  return IsSetAside(setAside_, appName_, version);
}

StartWatch::~StartWatch() {
  {
    // The lock is released before the join because the timer needs mutex_ to wake and see
    // stopping_. It then leaves without judging, so a start that should count must reach Ended
    // first.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (timer_.joinable()) timer_.join();
  StartWatch* self = this;
  // Clears the pointer only if it still names this watch; a later one stays registered.
  gCurrent.compare_exchange_strong(self, nullptr);
}

std::vector<std::string> StartWatch::ApplicationOptions(const std::string& versionFolder,
                                                        const std::string& startedFineFile) {
  {
    std::lock_guard lock(mutex_);
    startedFineFile_ = startedFineFile;
  }
  std::vector<std::string> options;
  if (!startedFineFile.empty()) {
    options.push_back(std::string("-D") + kStartedFineFileProperty + "=" + startedFineFile);
  }
  // The newest version that failed its starts here above the one that runs.
  long running = VersionOfFolder(versionFolder, appName_);
  // With version 6 running and 8 and 9 set aside as failed, this ends at 9. Failed versions below
  // the running one are passed over, as they are not what it replaces.
  long from = -1;
  for (const SetAsideVersion& entry : setAside_) {
    if (entry.reason == SetAsideReason::kFailed && entry.name == appName_ &&
        entry.version > running && entry.version > from) {
      from = static_cast<long>(entry.version);
    }
  }
  if (from >= 0 && running >= 0) {
    const SetAsideDetail* detail = record_.Detail(from);
    std::string why = detail ? detail->why : "it failed its starts";
    LogLine("[Revert] Version %ld is set aside on this machine (%s): starting version %ld\n", from,
            why.c_str(), running);
    options.push_back(std::string("-D") + kRevertedFromProperty + "=" + std::to_string(from));
    options.push_back(std::string("-D") + kRevertReasonProperty + "=" + why);
  }
  return options;
}

void StartWatch::HandedOver(const std::string& versionFolder) {
  std::lock_guard lock(mutex_);
  // Only the first hand-over counts; a later call changes neither the version nor the clock.
  if (!version_.empty() || stopping_) return;
  version_ = versionFolder;
  versionNumber_ = VersionOfFolder(versionFolder, appName_);
  handedOverAt_ = std::chrono::steady_clock::now();
  if (versionNumber_ < 0) {
    LogLine("[Revert] %s is not a version of %s: its start is not judged\n",
            versionFolder.c_str(), appName_.c_str());
    judged_ = true;
    return;
  }
  // A version that has started well here is judged no more.
  if (!judge_ || !OnTrial(record_, versionNumber_)) {
    judged_ = true;
    return;
  }
  timer_ = std::thread([this] { Timer(); });
}

bool StartWatch::SaidStartedFine() const {
  struct stat st {};
  return !startedFineFile_.empty() && lstat(startedFineFile_.c_str(), &st) == 0;
}

// Overwrites the caller's handedOver, saidStartedFine and freeBytes, and seconds after a
// hand-over. The started-fine file must be looked for before it is unlinked, and it is removed
// even when the timer has already judged.
void StartWatch::Ended(StartEnd end) {
  std::unique_lock lock(mutex_);
  end.handedOver = !version_.empty();
  if (end.handedOver) {
    end.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - handedOverAt_).count();
  }
  end.saidStartedFine = SaidStartedFine();
  end.freeBytes = FreeBytes(master_);
  if (!startedFineFile_.empty()) unlink(startedFineFile_.c_str());
  if (judged_) return;
  judged_ = true;
  // What never reached an application version leaves the record alone.
  if (!end.handedOver) return;
  Record(JudgeStartEnd(end, options_));
}

void StartWatch::ExitedInProcess(int status) {
  if (StartWatch* watch = gCurrent.load()) watch->Ended({.exited = true, .status = status});
}

void StartWatch::AbortedInProcess() {
  // SIGABRT is not among the signals JudgeStartEnd excuses, so an abort within the window can
  // count as a crash.
  if (StartWatch* watch = gCurrent.load()) watch->Ended({.exited = false, .status = SIGABRT});
}

void StartWatch::Timer() {
  std::unique_lock lock(mutex_);
  const auto deadline = handedOverAt_ + options_.window;
  while (!stopping_ && !judged_) {
    if (SaidStartedFine()) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    wake_.wait_for(lock, kStartedFinePoll);
  }
  if (stopping_ || judged_) return;
  judged_ = true;
  StartEnd running{.handedOver = true,
                   .seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                            handedOverAt_)
                                  .count(),
                   .saidStartedFine = SaidStartedFine()};
  // Still running: it has proved itself unless it had to say so and did not.
  if (!running.saidStartedFine) {
    // Keeps seconds from falling below the window. Otherwise the defaults, exited with status 0,
    // would have JudgeStartEnd take a running process for one that ended.
    running.seconds = std::max(running.seconds,
                               std::chrono::duration<double>(options_.window).count());
  }
  Record(JudgeStartEnd(running, options_));
}

// Called with mutex_ held, once per start.
void StartWatch::Record(const Judgement& judgement) {
  const long version = versionNumber_;
  InstallLock lock;
  bool waited = false;
  InstallLockOptions wait;
  wait.wait = kRecordLockWait;
  if (!lock.Acquire(master_, &waited, wait)) {
    LogLine("[Revert] The start of version %ld is not counted: the record in %s cannot be locked\n",
            version, master_.c_str());
    return;
  }
  // Read again under the lock: another start may have counted meanwhile.
  StartTrialRecord record = ReadStartTrial(master_);
  std::vector<SetAsideVersion> setAside = ReadSetAside(master_);
  // If another start of this version went well meanwhile, this result is dropped, even a failure.
  if (!OnTrial(record, version)) return;
  long wayBack = WayBackFrom(master_, appName_, version, SetAsideVersionsOf(setAside, appName_));
  TrialStep step = ApplyJudgement(record, version, judgement, wayBack,
                                  static_cast<int64_t>(time(nullptr)), options_);
  for (const std::string& line : step.lines) LogLine("%s", line.c_str());
  if (!step.changed) return;
  // The list is written before the record. If only the record fails, the version is still set
  // aside, and ApplicationOptions falls back to its general reason.
  if (step.setAside) {
    setAside.push_back({SetAsideReason::kFailed, version, appName_});
    if (!WriteSetAside(master_, setAside)) {
      // The count stays where it was: the next failed start tries again.
      LogLine("[Revert] Could not set version %ld aside in %s (%s)\n", version,
              PathJoin(master_, {kSetAsideFile}).c_str(), strerror(errno));
      return;
    }
  }
  if (!ReplaceFileWhole(PathJoin(master_, {kStartTrialFile}), StartTrialText(step.record), 0644)) {
    LogLine("[Revert] Could not write %s (%s): this start is not counted\n",
            PathJoin(master_, {kStartTrialFile}).c_str(), strerror(errno));
  }
}

}  // namespace qv
