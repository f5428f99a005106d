// The wrapper's run log file inside the master folder.
#pragma once

#include <string>

namespace qv {

// Creates the master folder and its "logs" folder when missing (mode 777),
// opens "logs/Wrapper-<local time>-<millis>.log" for writing (truncating)
// and makes it the run log's file. A file that cannot be opened leaves
// logging on standard output only; nothing else is reported.
void OpenRunLog(const std::string& masterFolder);

}  // namespace qv
