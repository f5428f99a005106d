/*
 * Keeps the small text record of an application's starts, decides whether one start was good,
 * failed or is not counted, and works out the record that follows. A caller reads the record with
 * ReadStartTrial, passes how the start ended through JudgeStartEnd, and hands the verdict, with
 * the version found by WayBackFrom, to ApplyJudgement. That returns a changed copy and the lines
 * to log; saving and logging them is left to the caller.
 */
#include "launch/start_trial.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/fd.h"
#include "common/fs.h"
#include "common/helpers.h"
#include "common/layout.h"
#include "common/log.h"

namespace qv {

namespace {

// With 18-digit numbers an aside line takes 6 + 18 + 1 + 18 + 1 + 200 + 1 = 245 bytes. Sixteen of
// them take 3920, which leaves room for the good and trial lines within kStartTrialLimit (4096),
// so check that sum before raising this.
constexpr size_t kMaxWhy = 200;

// Numbers as the record writes them: 1 to 18 digits.
bool ReadNumber(std::string_view text, int64_t& value) {
  // Any 18-digit number fits in 64 bits, so stoll cannot throw here. On a refusal `value` keeps
  // what it had.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != text.npos) {
    return false;
  }
  value = std::stoll(std::string(text));
  return true;
}

// What the record keeps of a reason: printable ASCII, cut short.
std::string RecordText(std::string_view why) {
  std::string text;
  // A line feed becomes '?' as well, so a reason cannot start a new line of the record.
  for (char c : why.substr(0, kMaxWhy)) text += (c >= 0x20 && c <= 0x7e) ? c : '?';
  return text;
}

std::string SignalName(int signal) {
  const char* name = sigabbrev_np(signal);
  return name ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

std::string Seconds(double seconds) {
  char text[32];
  snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

}  // namespace

const SetAsideDetail* StartTrialRecord::Detail(long version) const {
  for (const SetAsideDetail& entry : aside) {
    if (entry.version == version) return &entry;
  }
  return nullptr;
}

std::string StartTrialText(const StartTrialRecord& record) {
  std::string text;
  if (record.good >= 0) text += "good " + std::to_string(record.good) + "\n";
  if (record.trialVersion >= 0 && record.failures > 0) {
    text += "trial " + std::to_string(record.trialVersion) + " " +
            std::to_string(record.failures) + "\n";
  }
  for (const SetAsideDetail& entry : record.aside) {
    text += "aside " + std::to_string(entry.version) + " " + std::to_string(entry.since) + " " +
            RecordText(entry.why) + "\n";
  }
  return text;
}

// Of several good lines the highest counts, of several trial lines the last. The bound of 1000 on
// failures keeps the cast to int in range.
StartTrialRecord ParseStartTrial(std::string_view text) {
  StartTrialRecord record;
  for (const std::string& line : SplitString(text.substr(0, kStartTrialLimit), '\n')) {
    std::vector<std::string> fields = SplitString(line, ' ');
    int64_t a = 0, b = 0;
    if (fields.size() == 2 && fields[0] == "good" && ReadNumber(fields[1], a)) {
      record.good = std::max(record.good, static_cast<long>(a));
    } else if (fields.size() == 3 && fields[0] == "trial" && ReadNumber(fields[1], a) &&
               ReadNumber(fields[2], b) && b < 1000) {
      record.trialVersion = static_cast<long>(a);
      record.failures = static_cast<int>(b);
    } else if (fields.size() >= 3 && fields[0] == "aside" && ReadNumber(fields[1], a) &&
               ReadNumber(fields[2], b) && record.aside.size() < kMaxSetAside) {
      // Position 6 is just past "aside ". In "aside 12 1700 it crashed" the inner find gives 8,
      // the space after the version, and the outer one 13, so the reason starts at 14 and keeps
      // its own spaces.
      size_t at = line.find(' ', line.find(' ', 6) + 1);
      record.aside.push_back({static_cast<long>(a), b,
                              at == std::string::npos ? "" : RecordText(line.substr(at + 1))});
    }
  }
  return record;
}

StartTrialRecord ReadStartTrial(const std::string& folder) {
  std::string refused;
  Fd fd(OpenTrustedFile(folder, {kStartTrialFile}, &refused));
  if (!refused.empty()) {
    LogLine("[Revert] Refusing %s: %s\n", PathJoin(folder, {kStartTrialFile}).c_str(),
            refused.c_str());
  }
  if (fd.get() < 0) return {};
  std::string text(kStartTrialLimit, '\0');
  size_t have = 0;
  // A read may return less than was asked for, so it is repeated. An error ends the loop as the
  // end of the file does, and what was read before it is still parsed.
  while (have < text.size()) {
    ssize_t n = read(fd.get(), text.data() + have, text.size() - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  text.resize(have);
  return ParseStartTrial(text);
}

// ---------------------------------------------------------------- Judging

Judgement JudgeStartEnd(const StartEnd& end, const StartTrialOptions& options) {
  // The first rule that fits decides, so the order matters: proof of a good start comes first,
  // then causes outside the version, then the failures. A start that said it was fine and crashed
  // afterwards is therefore good.
  const double window = std::chrono::duration<double>(options.window).count();
  if (!end.handedOver) return {StartVerdict::kNotCounted, "the component handed over to nothing"};
  if (end.saidStartedFine) return {StartVerdict::kGood, "it said it started fine"};
  if (end.seconds >= window) {
    if (options.requireStartedFine) {
      return {StartVerdict::kFailed,
              "it did not say it started fine within " + Seconds(window)};
    }
    return {StartVerdict::kGood, "it ran " + Seconds(end.seconds)};
  }
  if (end.exited && end.status == 0 && !end.threw) {
    if (options.requireStartedFine) {
      return {StartVerdict::kFailed,
              "it ended after " + Seconds(end.seconds) + " without saying it started fine"};
    }
    return {StartVerdict::kGood, "it ended with status 0"};
  }
  // Ended by somebody: the user, the system shutting down, a kill.
  if (!end.exited && (end.status == SIGKILL || end.status == SIGTERM || end.status == SIGINT ||
                      end.status == SIGHUP)) {
    return {StartVerdict::kNotCounted, std::string("a signal ended it (") +
                                           SignalName(end.status) + "), which is not a fault"};
  }
  if (end.exited && (end.status == 128 + SIGINT || end.status == 128 + SIGTERM ||
                     end.status == 128 + SIGHUP)) {
    return {StartVerdict::kNotCounted, "its status " + std::to_string(end.status) +
                                           " is a JVM's for a signal it was sent"};
  }
  // The limit is 8 << 20 = 8388608 bytes. An unknown amount (-1) skips this rule; below the limit
  // even a crash is not counted.
  if (end.freeBytes >= 0 && end.freeBytes < kFullDiskBytes) {
    return {StartVerdict::kNotCounted, "the disk is full (" + std::to_string(end.freeBytes) +
                                           " bytes free), which is not the version's fault"};
  }
  if (!end.jvmCameUp) return {StartVerdict::kFailed, "its JVM did not come up"};
  if (end.threw) {
    return {StartVerdict::kFailed, "its main method threw after " + Seconds(end.seconds)};
  }
  if (!end.exited) {
    return {StartVerdict::kFailed, std::string("it crashed (") + SignalName(end.status) +
                                       ") after " + Seconds(end.seconds)};
  }
  return {StartVerdict::kFailed,
          "it ended with status " + std::to_string(end.status) + " after " + Seconds(end.seconds)};
}

// Works on a copy of the record. With failedStarts 2 and a way back to version 6, the first
// failure of version 8 leaves trial 8 with 1 failure; the second reaches 2, clears the trial and
// adds 8 to `aside`.
TrialStep ApplyJudgement(const StartTrialRecord& record, long version, const Judgement& judgement,
                         long wayBack, int64_t now, const StartTrialOptions& options) {
  TrialStep step;
  step.record = record;
  StartTrialRecord& r = step.record;
  const std::string v = std::to_string(version);
  auto line = [&step](const std::string& text) { step.lines.push_back("[Revert] " + text + "\n"); };
  switch (judgement.verdict) {
    case StartVerdict::kNotCounted:
      line("The start of version " + v + " is not counted: " + judgement.why);
      return step;
    case StartVerdict::kGood:
      line("Version " + v + " started well (" + judgement.why + ")");
      r.good = std::max(r.good, version);
      // A good start of an older version leaves a newer one's count alone: version 7 starting well
      // does not clear the trial of 8.
      if (r.trialVersion <= version) {
        r.trialVersion = -1;
        r.failures = 0;
      }
      step.changed = true;
      return step;
    case StartVerdict::kFailed:
      break;
  }
  if (r.trialVersion != version) r.failures = 0;
  r.trialVersion = version;
  ++r.failures;
  step.changed = true;
  const std::string count = std::to_string(r.failures) + " of " +
                            std::to_string(options.failedStarts);
  if (options.failedStarts <= 0 || r.failures < options.failedStarts) {
    line("The start of version " + v + " failed (" + judgement.why + "): " + count +
         " failed starts in a row");
    return step;
  }
  // The count is kept, so once an older version is installed the next failed start sets this one
  // aside.
  if (wayBack < 0) {
    line("The start of version " + v + " failed (" + judgement.why + "): " + count +
         ", but no earlier version is installed to go back to, so it stays");
    return step;
  }
  r.trialVersion = -1;
  r.failures = 0;
  std::string why = std::to_string(options.failedStarts) + " failed starts in a row, the last: " +
                    judgement.why;
  // Removing an earlier entry keeps one detail per version, since Detail returns the first match.
  // Sorting highest first makes the resize below drop the lowest versions.
  std::erase_if(r.aside, [version](const SetAsideDetail& d) { return d.version == version; });
  r.aside.push_back({version, now, RecordText(why)});
  std::sort(r.aside.begin(), r.aside.end(),
            [](const SetAsideDetail& a, const SetAsideDetail& b) { return a.version > b.version; });
  if (r.aside.size() > kMaxSetAside) r.aside.resize(kMaxSetAside);
  step.setAside = true;
  line("Version " + v + " is set aside on this machine after " + why +
       "; the next start runs version " + std::to_string(wayBack));
  return step;
}

long WayBackFrom(const std::string& master, const std::string& name, long version,
                 const std::vector<int64_t>& notToStart) {
  struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(opendir(master.c_str()));
  // Entries come in no set order, so each is compared with the best so far. With 5, 6 and 8
  // installed, 9 failing and 8 in notToStart, the result is 6. A folder that cannot be opened
  // gives -1.
  long best = -1;
  while (dirent* e = dir ? readdir(dir.get()) : nullptr) {
    if (!layout::IsVersionFolderOf(e->d_name, name)) continue;
    long found = layout::FolderVersion(e->d_name);
    if (found < version && found > best &&
        std::find(notToStart.begin(), notToStart.end(), found) == notToStart.end()) {
      best = found;
    }
  }
  return best;
}

}  // namespace qv
