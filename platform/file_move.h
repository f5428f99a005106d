// File manager move: the stand-in for moveItemAtPath:toPath:error:.
#pragma once

#include <string>

namespace qv::platform {

// Moves a file or folder to a new path that must not exist yet. rename(2)
// first; across file systems a recursive copy (links kept as links, modes
// kept) followed by removal of the source. Returns true on success; on
// failure returns false, stores a readable description in *error (when
// given) and leaves the source in place.
bool MoveItem(const std::string& from, const std::string& to, std::string* error);

}  // namespace qv::platform
