// One start's watch over the application version it runs: it judges the
// start by the rules of launch/start_trial.h and keeps the outcome in the
// start trial record, so that a version that keeps failing is set aside.
//
// Made by the program on its launching thread before it launches, and kept
// until the launch has returned. The clock starts when the component hands
// over. A thread of the watch's own judges the start good once the window
// has passed (or the application said it started fine) while it still
// runs; the launching thread judges its end (Ended); an application that
// runs in this process and calls System.exit, or whose JVM aborts, is
// judged through the JVM's exit and abort hooks, on the thread that calls
// them. Each start is judged once: mutex_ guards the verdict.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/set_aside.h"
#include "launch/start_trial.h"

namespace qv {

// The system properties through which the application learns about its
// start (quvelta.component.Updates): the file whose making says "started
// fine", and the version this start went back from, with why.
inline constexpr char kStartedFineFileProperty[] = "quvelta.started_fine_file";
inline constexpr char kRevertedFromProperty[] = "quvelta.reverted_from";
inline constexpr char kRevertReasonProperty[] = "quvelta.revert_reason";
// What the started-fine file's name adds to the start's launch-properties
// file, so that the clean-up of those takes it too.
inline constexpr char kStartedFineSuffix[] = "-started";

class StartWatch {
 public:
  // The starts of `appName` in `master`, whose record and list of versions
  // not to start are read here (a refusal is logged). With `judge` false
  // (a start that may not change the master folder, of an install for all
  // users by another user) nothing is judged or written.
  StartWatch(std::string master, std::string appName, const StartTrialOptions& options,
             bool judge = true);
  ~StartWatch();
  StartWatch(const StartWatch&) = delete;
  StartWatch& operator=(const StartWatch&) = delete;

  // Whether no start may run `version` (pulled, or set aside here).
  bool NotToStart(long version) const;

  // The JVM options that tell the application about this start when it
  // runs `versionFolder` (a path): the started-fine file, and the version
  // set aside above it that it goes back from, if any. Logs the revert.
  std::vector<std::string> ApplicationOptions(const std::string& versionFolder,
                                              const std::string& startedFineFile);

  // The component named `versionFolder` (a path in the master folder),
  // whose application starts now: the clock starts. Only the first call
  // counts.
  void HandedOver(const std::string& versionFolder);

  // The application's end as the launching thread saw it. `end.handedOver`,
  // `seconds`, `saidStartedFine` and `freeBytes` are filled in here.
  void Ended(StartEnd end);

  // The JVM's exit and abort hooks for an application run in this
  // process: they judge the start of the watch that lives (if any).
  static void ExitedInProcess(int status);
  static void AbortedInProcess();

 private:
  void Record(const Judgement& judgement);
  void Timer();
  bool SaidStartedFine() const;

  const std::string master_;
  const std::string appName_;
  const StartTrialOptions options_;
  const bool judge_;
  const std::vector<SetAsideVersion> setAside_;  // as the start found it
  const StartTrialRecord record_;                // as the start found it

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::string startedFineFile_;
  std::string version_;  // the handed-over folder's path, "" before
  long versionNumber_ = -1;
  std::chrono::steady_clock::time_point handedOverAt_;
  bool judged_ = false;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace qv
