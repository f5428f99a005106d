// What the update site's text files (the release file, the key records)
// share in how their lines are read. Private to update/.
#pragma once

#include <string_view>
#include <vector>

namespace qv::update {

// A lowercase hex digit's value; -1 for anything else (upper case is not
// the writers' and not read).
int HexValue(char c);

// Strict lowercase hex of an even number of digits above zero into `out`;
// false otherwise.
bool ReadHex(std::string_view text, std::vector<unsigned char>& out);

// The fields of one line, split at single blanks; empty fields (two blanks,
// a blank first or last) are kept so that the caller refuses them.
std::vector<std::string_view> Fields(std::string_view line);

}  // namespace qv::update
