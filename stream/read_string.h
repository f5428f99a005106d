// Strings read straight from a file, for the formats read without a
// stream: the launch file, the LSO file, the launcher's tail.
#pragma once

#include <cstdio>
#include <string>

namespace qv {

// One string read straight from `file`, ended by NUL or end of file. On
// reaching limit - 1 bytes prints the "STRING TOO LONG" warning and returns
// them; the rest of that string stays unread.
std::string READSTRING(FILE* file, int limit);

}  // namespace qv
