// Writing a tail: the twelve static fields, each ended by one NUL byte,
// followed by the raw bytes of the archive entries, appended to a program
// behind the tail marker or written alone as a Contents/Resources/Tail file.
//
// The fields are given as config/tail.h's TailFields; an absent field is
// written as an empty one. Each field must be shorter than its limit
// (kTailFieldLimits, terminator included) and hold no NUL byte, so that the
// programs read back exactly what was written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/tail.h"

namespace qv::packager {

// The first field that breaks its limit or holds a NUL, as a message naming
// it; std::nullopt when all twelve are fine.
std::optional<std::string> CheckTailFields(const TailFields& fields);

// The tail's bytes without entries: the marker when `withMarker`, then the
// twelve fields. The fields must pass CheckTailFields.
std::string TailBytes(const TailFields& fields, bool withMarker);

// Copies `programPath` to `outPath` (mode 0755) and appends the marker, the
// fields and the bytes of each file of `entryFiles` in order. false with
// `error` set on a bad field, a read or a write failure; a partly written
// output is removed.
bool WriteProgramWithTail(const std::string& programPath, const std::string& outPath,
                          const TailFields& fields, const std::vector<std::string>& entryFiles,
                          std::string& error);

// Writes a Resources/Tail file: the fields without a marker, then the
// entries' bytes. Same failures as WriteProgramWithTail.
bool WriteTailFile(const std::string& outPath, const TailFields& fields,
                   const std::vector<std::string>& entryFiles, std::string& error);

}  // namespace qv::packager
