// The wrapper's run log file inside the master folder.
#pragma once

#include <cstddef>
#include <string>

namespace qv {

// How many run logs a master folder keeps, the one being written included.
inline constexpr size_t kKeptRunLogs = 10;

// Creates the master folder and its "logs" folder when missing (mode 755),
// creates "logs/Wrapper-<local time>-<millis>.log" for writing and makes it
// the run log's file. The file is always a new one: when another run took
// that name in the same millisecond, the first free of
// "Wrapper-<local time>-<millis>-<n>.log" (n from 1 to 99) is used, so no
// run's log is ever cut short by another's. A file that cannot be created
// leaves logging on standard output only; nothing else is reported.
//
// Once the file is open, the oldest run logs of the folder (regular files
// named "Wrapper-YYYY-MM-DD-HH-MM-SS-mmm.log" or with a "-<n>" suffix, by
// the time in the name and then the suffix) are removed so that
// kKeptRunLogs remain, this run's always among them, with one listing of
// the folder; links and other names are never touched. When any go, "[Extractor] Removed <n> old
// run logs from <folder>" is logged.
void OpenRunLog(const std::string& masterFolder);

}  // namespace qv
