// Run log: every step of both programs, one line each, with the
// milliseconds since the previous line as prefix.
//
// Every call may come from any thread: one process-wide re-entrant lock
// covers the prefix, the message, the flushes and the time update, so one
// call's prefix and message are never split by another thread's output.
// Lines go to standard output and, once SetLogFile has been given a stream,
// to that file too. Everything is flushed before a call returns; write
// errors are ignored.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qv {

// The printf-style text of `format` and `args`, for a line logged later;
// empty on a format error.
std::string FormatText(const char* format, va_list args);
// The same from the arguments themselves.
std::string Formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes "+%-8llu " with the delta, then the formatted message. The caller
// supplies the "\n"; a message without one runs on into the next prefix.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Messages already formatted, each logged as by LogLine, one after the
// other with no other thread's line between them, and flushed once: for a
// run of lines that were held back and are due together.
void LogLines(const std::vector<std::string>& messages);

// LogLine framed by two lines of 43 asterisks; the message alone also goes
// to the system log as one entry.
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Three-line banners: 48 "+" / "+++ Start: name" / 48 "+", and the same
// with "-" and "--- End: name".
void LogStart(const char* name);
void LogEnd(const char* name);

// Makes an open stream the log file; the log owns it from now on and closes
// it in CloseLog. A previously set file is closed.
void SetLogFile(FILE* stream);

// Writes "[Utils] Closing logging file." (the file's last line), closes the
// log file and forgets it. Without a file only the standard output line.
void CloseLog();

// "[Extractor] Working dir is '<cwd>'".
void LogWorkingDir();

// Wall-clock milliseconds since the epoch: seconds * 1000 + usec / 1000.
uint64_t WallClockMillis();

}  // namespace qv
