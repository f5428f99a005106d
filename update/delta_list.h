// The delta list: which deltas an update server offers beside the archives
// of one release, signed with the key of its archives.
//
// It is a file of its own, Quvelta-<app>-deltas.txt below the update URL
// (named as the release file is), so that the release file stays readable
// by bundles that know no deltas: they never ask for it and go on taking
// the full archives. It belongs to the release file of its publish: its
// serial is that file's, and a client uses it with that release or a later
// one of the same publish (a roll-out step re-signs the release file alone,
// with a higher serial), never with an earlier one. Each delta is bound to
// its component (role and name), its from-version and its to-version, with
// its length and mixed digest, and is used only to reach the version the
// release offers; the delta itself carries the signed digest of every file
// of the new version (delta/delta_format.h).
//
// Format version 1 is ASCII text, one record per line, each ended by a
// line feed, in this order:
//   Quvelta-Deltas 1
//   app NAME
//   serial N                      (the release file's of the publish)
//   delta application FROM TO LENGTH DIGEST FILE
//   delta component NAME FROM TO LENGTH DIGEST FILE
//   delta runtime NAME FROM TO LENGTH DIGEST FILE
//   signature HEX
// with 0 to kDeltaListEntryLimit delta records in any order, no two for the
// same component and from-version; FROM is below TO. Numbers, names,
// digests and the signature are as in the release file
// (update/release_file.h); nothing else is accepted.
//
// Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "integrity/signature.h"
#include "update/release_file.h"

namespace qv::update {

inline constexpr int kDeltaListFormatVersion = 1;
inline constexpr size_t kDeltaListEntryLimit = 64;
// The whole file: 64 records of at most 430 bytes and a 4096-bit signature.
inline constexpr size_t kDeltaListLimit = 32768;

// "Quvelta-<app>-deltas.txt", and its URL name below the update URL.
std::string DeltaListFileName(std::string_view appName);
std::string DeltaListUrlName(std::string_view appName);

struct DeltaEntry {
  ReleaseRole role = ReleaseRole::kApplication;
  std::string name;  // for the application: the app name
  int64_t fromVersion = 0;
  int64_t toVersion = 0;
  int64_t length = 0;
  ArchiveDigest digest{};
  std::string file;
};

struct DeltaList {
  std::string appName;
  int64_t serial = 0;
  std::vector<DeltaEntry> entries;

  // The delta of `role`'s `name` from `from` to `to`, or nullptr.
  const DeltaEntry* Find(ReleaseRole role, const std::string& name, int64_t from, int64_t to) const;
};

// The text the signature covers; empty, with `error` set, when a field
// would not read back.
std::string DeltaListBody(const DeltaList& list, std::string& error);

// Reads the body's records (no signature line); false with `error` naming
// the line when anything breaks the rules above.
bool ParseDeltaListBody(std::string_view body, DeltaList& out, std::string& error);

// Reads a whole file: at most kDeltaListLimit bytes, its signature line
// last and valid for `key`, and then its records. False with `error` set
// otherwise.
bool ReadDeltaList(std::span<const uint8_t> bytes, const rsa_key* key, DeltaList& out,
                   std::string& error);

}  // namespace qv::update
