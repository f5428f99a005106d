// The wrapper tail, the params file and the strings read straight from a
// file: where each is found and how it is read.
//
// The tail is the static configuration appended to a program behind a
// 128-byte marker (or kept as Contents/Resources/Tail without one); the
// params file holds dynamic name/value pairs behind a 64-byte marker.
// Neither marker may stand whole in any program of ours, because the
// marker scan starts at the program's first byte: they are kept in pieces
// and assembled only when needed.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/fd.h"
#include "stream/read_string.h"
#include "stream/ring_buffer.h"

namespace qv {

std::array<uint8_t, 128> TailMarker();
std::array<uint8_t, 64> ParamsMarker();

// Scans `file` from its current position for the first occurrence of
// `marker`. true: the file stands on the byte after it. false: logs
// "Could not find marker: <label>".
bool FindMarker(FILE* file, std::span<const uint8_t> marker, const char* label);

// The params stream: Contents/Resources/AppParams.excludefromsigning (or
// params.lproj/locversion.plist) next to the executable folder, positioned
// after the params marker. nullptr, logged, when the file or its marker is
// missing (the programs then end with status 1).
std::shared_ptr<RingBuffer> OpenParamsFile(const std::string& executableDirectory);

// Where a tail stream's bytes are: a descriptor of the file it reads, of
// its own, for positioned reads that leave the stream alone, and the offset
// of the tail's first field in that file.
struct TailPlace {
  std::shared_ptr<Fd> file;
  off_t start = 0;
};

// The tail stream: the program file after the tail marker, else
// Contents/Resources/Tail from its first byte. nullptr, logged, when neither
// opens (the programs then end with status 1). With `place`, it is told where the stream's bytes
// are (its file stays null when no second descriptor could be had).
std::shared_ptr<RingBuffer> OpenTail(const std::string& programPath,
                                     const std::string& executableDirectory,
                                     TailPlace* place = nullptr);

// The twelve static fields, in tail order; a field the stream no longer held
// is std::nullopt.
struct TailFields {
  std::optional<std::string> appName;              // limit 1024
  std::optional<std::string> appVersion;           // 1024
  std::optional<std::string> jreVersion;           // 1024
  std::optional<std::string> guVersion;            // 1024
  std::optional<std::string> minSplashMs;          // 1024
  std::optional<std::string> signaturePublicKey;   // 8192
  std::optional<std::string> canOverrideSplash;    // 1024
  std::optional<std::string> installType;          // 1024
  std::optional<std::string> silentParameter;      // 1024
  std::optional<std::string> requiredJavaVersion;  // 1024
  std::optional<std::string> updateUrl;            // 5000
  std::optional<std::string> skipSystemJre;        // 2
};

// Field limits of the twelve tail fields, terminator included, in order.
inline constexpr std::array<int, 12> kTailFieldLimits = {1024, 1024, 1024, 1024, 1024, 8192,
                                                         1024, 1024, 1024, 1024, 5000, 2};

// Reads the twelve fields from the tail stream (the wrapper's reading).
TailFields ReadTailFields(RingBuffer& tail);

// The offset of the first archive entry behind `fields`, for a tail whose
// first field is at `start`; std::nullopt when a field was not read.
std::optional<off_t> TailEntriesStart(const TailFields& fields, off_t start);

struct DynamicParam {
  std::string name;   // limit 1024
  std::string value;  // limit 200000
};

struct ParamsContent {
  int64_t count = -1;  // Params Count as read; -1 when absent
  std::vector<DynamicParam> pairs;
};

// Params Count, then that many pairs; a pair the stream no longer holds
// ends the list. The stream is not closed here.
ParamsContent ReadParams(RingBuffer& params);

// The launcher's ten strings, read with READSTRING and the limits 1024 x 5,
// 8192, 1024 x 3 and 5000.
inline constexpr std::array<int, 10> kLauncherTailLimits = {1024, 1024, 1024, 1024, 1024,
                                                            8192, 1024, 1024, 1024, 5000};
std::array<std::string, 10> ReadLauncherTailStrings(FILE* file);

}  // namespace qv
