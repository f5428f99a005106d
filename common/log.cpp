/*
 * Formats messages and writes each one, prefixed with the milliseconds since the previous output,
 * to standard output and, when one is set, a log file. The public functions format their text
 * first, then take the lock in LogState and call the helpers named Locked, which rely on the
 * caller holding it. PutLocked writes and FlushLocked flushes; WriteLocked does both for one
 * message, while LogLines flushes once for a batch. SetLogFile hands a stream over to this state,
 * and CloseLog ends its use.
 */
#include "common/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system_log.h"

namespace qv {

namespace {

// The log's process-wide state; everything below is guarded by Lock().
struct LogState {
  std::recursive_mutex lock;
  // Owned here once set, and closed by SetLogFile or CloseLog. Null means that messages go to
  // standard output alone.
  FILE* file = nullptr;
  // Zero means nothing has been written yet, which makes the first line show a delta of 0.
  uint64_t previousLineMillis = 0;
};

LogState& State() {
  // Never destroyed: threads may still log while the process exits.
  static LogState* state = new LogState;
  return *state;
}

// Writes one message with its prefix to the log file and standard output,
// without flushing either.
void PutLocked(LogState& s, const std::string& message) {
  uint64_t now = WallClockMillis();
  uint64_t delta = s.previousLineMillis == 0 ? 0 : now - s.previousLineMillis;
  char prefix[32];
  // The number is padded on the right to 8 places so that messages line up. Even 20 digits fit the
  // buffer, so `n` is always the full length written.
  int n = snprintf(prefix, sizeof prefix, "+%-8llu ", static_cast<unsigned long long>(delta));
  if (s.file) {
    fwrite(prefix, 1, static_cast<size_t>(n), s.file);
    fwrite(message.data(), 1, message.size(), s.file);
  }
  fwrite(prefix, 1, static_cast<size_t>(n), stdout);
  fwrite(message.data(), 1, message.size(), stdout);
  s.previousLineMillis = now;
}

void FlushLocked(LogState& s) {
  if (s.file) fflush(s.file);
  fflush(stdout);
  fflush(stderr);
}

void WriteLocked(LogState& s, const std::string& message) {
  PutLocked(s, message);
  FlushLocked(s);
  // Stamped again after the flush, so the time spent flushing is not counted in the next line's
  // delta.
  s.previousLineMillis = WallClockMillis();
}

void Banner(char fill, const char* word, const char* name) {
  std::string line(48, fill);
  line += '\n';
  LogState& s = State();
  // Held over all three writes, so that no other thread's line lands inside the banner.
  std::lock_guard guard(s.lock);
  WriteLocked(s, line);
  std::string middle = std::string(3, fill) + " " + word + ": " + name + "\n";
  WriteLocked(s, middle);
  WriteLocked(s, line);
}

}  // namespace

std::string FormatText(const char* format, va_list args) {
  va_list copy;
  // vsnprintf uses up the list it is given, and a long message needs a second pass, so the first
  // pass works on a copy.
  va_copy(copy, args);
  char small[512];
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // `n` leaves out the terminating NUL: 511 characters still fit the small buffer, while 512 need
  // the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n), '\0');
  vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

std::string Formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatText(format, args);
  va_end(args);
  return text;
}

uint64_t WallClockMillis() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

// No line break is added, so the format must end in "\n" itself.
void LogLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = FormatText(format, args);
  va_end(args);
  LogState& s = State();
  std::lock_guard guard(s.lock);
  WriteLocked(s, message);
}

// The messages are written as they are, not used as formats, so a "%" in them is plain text. One
// lock keeps the batch together.
void LogLines(const std::vector<std::string>& messages) {
  if (messages.empty()) return;
  LogState& s = State();
  std::lock_guard guard(s.lock);
  for (const std::string& message : messages) PutLocked(s, message);
  FlushLocked(s);
  s.previousLineMillis = WallClockMillis();
}

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = FormatText(format, args);
  va_end(args);
  static const std::string kStars = std::string(43, '*') + "\n";
  LogState& s = State();
  std::lock_guard guard(s.lock);
  WriteLocked(s, kStars);
  WriteLocked(s, message);
  // The system log gets the message without the rows of stars, while the lock is still held.
  platform::SystemLog(message);
  WriteLocked(s, kStars);
  fflush(stdout);
  fflush(stderr);
}

void LogStart(const char* name) {
  Banner('+', "Start", name);
}

void LogEnd(const char* name) {
  Banner('-', "End", name);
}

void SetLogFile(FILE* stream) {
  LogState& s = State();
  std::lock_guard guard(s.lock);
  // Setting the same stream again must not close it. Passing null closes the old file and leaves
  // only standard output.
  if (s.file && s.file != stream) fclose(s.file);
  s.file = stream;
}

void CloseLog() {
  LogState& s = State();
  std::lock_guard guard(s.lock);
  // Written before the file is closed, so this line is the last one in it.
  WriteLocked(s, "[Utils] Closing logging file.\n");
  if (s.file) fclose(s.file);
  s.file = nullptr;
}

void LogWorkingDir() {
  char cwd[1024];
  // On failure, which includes a path too long for the buffer, the line shows an empty name.
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  LogLine("[Extractor] Working dir is '%s'\n", cwd);
}

}  // namespace qv
