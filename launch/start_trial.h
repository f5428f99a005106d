// Going back by itself: what a machine remembers of the starts of an
// application's newest version, and the rules that set a version aside.
//
// A version above the highest one that has had a good start here is on
// trial. A start of it that fails counts; a good one ends the trial. When
// it has failed `failedStarts` starts in a row (2 unless the bundle says
// otherwise) and an older version that may start is installed, the version
// is set aside: it joins the master folder's list of versions not to start
// (common/set_aside.h) as "failed", so no later start runs it and the
// updater does not install it again, and the way back (the newest older
// version that may start) is kept while the newest one is on trial.
//
// A start fails when, before it has proved itself (it ran `window` seconds,
// 20 unless the bundle says otherwise, or said "started fine" through the
// updates API), its application's JVM does not come up, its main method
// throws, or its process ends with a status other than 0, or dies of a
// crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT). With `requireStartedFine`,
// a start that has not said "started fine" within the window fails too.
// What is not the version's fault does not count: an end after the window
// or after "started fine" (the user's own `exit 3`), an end by a signal
// somebody sent (SIGKILL, SIGTERM, SIGINT, SIGHUP, or the statuses 129,
// 130 and 143 a JVM gives for the last three), a start whose component
// handed over to nothing, a full disk (less than kFullDiskBytes free where
// the record is kept), and a kill of the start itself, which leaves no
// record at all.
//
// The record is the master folder's QVStartTrial, ASCII lines:
//   good N             the highest version that had a good start here
//   trial N F          version N failed its last F starts
//   aside N TIME WHY   version N was set aside at TIME (seconds since
//                      1970) because WHY (printable ASCII): what the log
//                      and the application are told
// It is read through OpenTrustedFile (one that another user may have
// planted or changed is refused, logged, and reads as nothing), at most
// kStartTrialLimit bytes, and replaced whole (ReplaceFileWhole), under the
// master folder's install lock, as the list of versions not to start is,
// so two starts at once both count and a kill in the middle of a write
// leaves the old record or the new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>


namespace qv {

inline constexpr char kStartTrialFile[] = "QVStartTrial";
inline constexpr size_t kStartTrialLimit = 4096;
inline constexpr size_t kMaxSetAside = 16;  // the newest are kept
inline constexpr int kDefaultFailedStarts = 2;
inline constexpr std::chrono::seconds kDefaultStartWindow{20};
inline constexpr int64_t kFullDiskBytes = 8 << 20;

// How a bundle wants its starts judged.
struct StartTrialOptions {
  int failedStarts = kDefaultFailedStarts;  // 0: nothing is ever set aside
  std::chrono::milliseconds window = kDefaultStartWindow;
  bool requireStartedFine = false;
};

// When and why a version was set aside here.
struct SetAsideDetail {
  long version = 0;
  int64_t since = 0;
  std::string why;
};

struct StartTrialRecord {
  long good = -1;
  long trialVersion = -1;
  int failures = 0;
  std::vector<SetAsideDetail> aside;  // highest version first

  // The detail of `version`, or nullptr.
  const SetAsideDetail* Detail(long version) const;
};

std::string StartTrialText(const StartTrialRecord& record);
// Lines that do not read are left out; the rest still count.
StartTrialRecord ParseStartTrial(std::string_view text);

// The record of `folder` (nothing when there is none or it is refused;
// a refusal is logged as "[Revert] Refusing ...").
StartTrialRecord ReadStartTrial(const std::string& folder);

// ---------------------------------------------------------------- Judging

// What one start of the application came to, as its starter saw it.
struct StartEnd {
  bool handedOver = false;  // the component named a version to run
  bool jvmCameUp = true;
  bool threw = false;       // its main method threw (in-process)
  bool exited = true;       // false: a signal ended it
  int status = 0;           // exited: the status; else the signal
  double seconds = 0;       // from the hand-over to the end
  bool saidStartedFine = false;
  int64_t freeBytes = -1;   // where the record is kept; -1: not known
};

enum class StartVerdict { kGood, kFailed, kNotCounted };

struct Judgement {
  StartVerdict verdict = StartVerdict::kNotCounted;
  std::string why;  // for the log and the record
};

// The rules above as one pure function.
Judgement JudgeStartEnd(const StartEnd& end, const StartTrialOptions& options);

// The record after a start of `version` was judged, and the lines to log.
// `wayBack` is the version the next start would run instead (-1: none).
struct TrialStep {
  StartTrialRecord record;
  bool changed = false;
  bool setAside = false;
  std::vector<std::string> lines;  // each ending in a line feed
};
TrialStep ApplyJudgement(const StartTrialRecord& record, long version, const Judgement& judgement,
                         long wayBack, int64_t now, const StartTrialOptions& options);

// Whether a start of `version` is judged at all: it is above the highest
// version that has had a good start here.
inline bool OnTrial(const StartTrialRecord& record, long version) {
  return version > record.good;
}

// The version a revert of `version` goes back to: the newest installed
// version of `name` in `master` below it that is not in `notToStart`, or
// -1. Logs nothing.
long WayBackFrom(const std::string& master, const std::string& name, long version,
                 const std::vector<int64_t>& notToStart);

}  // namespace qv
