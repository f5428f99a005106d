// What a machine remembers of an application's update server, in the
// master folder's QVUpdateState: the highest release serial seen (so that
// an older release file served again is refused) and the validators of the
// last release file fetched (so that an unchanged one costs one small
// conditional answer).
//
// The file is ASCII, one "name value" line each: "serial N", "etag TEXT",
// "modified TEXT", "retry SECONDS" (no check before then, since 1970: what
// the server's Retry-After asked for), and "pin KEY-ID N" for the highest
// serial each signing key gave (key_chain.h; readers that know no pins pass
// over those lines). It is read at most kUpdateStateLimit bytes, without
// following a link, and written whole under a new name (exclusive,
// no-follow) that is then renamed over it. A missing or unreadable file
// reads as nothing seen.
//
// Callers hold the master folder's install lock while they write it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::update {

inline constexpr const char* kUpdateStateFile = "QVUpdateState";
inline constexpr size_t kUpdateStateLimit = 4096;
// An ETag or Last-Modified longer than this is not kept (the next check
// is then an unconditional one).
inline constexpr size_t kValidatorLimit = 512;

// Signing keys whose pins a state keeps.
inline constexpr size_t kUpdateStatePinLimit = 32;

struct UpdateState {
  int64_t highestSerial = 0;
  std::string etag;
  std::string lastModified;
  int64_t checkNotBefore = 0;  // seconds since 1970; 0: check at once
  // (key ID, highest serial it signed); empty in a state written before
  // pins were kept.
  std::vector<std::pair<std::string, int64_t>> pins = {};
};

UpdateState ReadUpdateState(const std::string& masterFolder);

// A file the update keeps in the master folder (its state, the last
// release file), when nobody else may have planted or changed it
// (OpenTrustedFile; a refusal is logged): its first `limit` + 1 bytes, so
// that a caller can tell a file longer than `limit`. Nothing when it is
// missing or refused.
std::optional<std::string> ReadMasterFile(const std::string& masterFolder, const std::string& name,
                                          size_t limit);

// False when the file could not be written; the old one then stays.
bool WriteUpdateState(const std::string& masterFolder, const UpdateState& state);

}  // namespace qv::update
