// The release file: what an update server offers for one application,
// signed with the key of its archives.
//
// It names, for the application and, when published, the component and the
// runtime, the newest version, the archive's file name below the update URL,
// its length and "mixed" digest, and the oldest installed version that may
// update to it; and a serial number that grows with every publish and an
// expiry time, so that an old file cannot be served again unnoticed. The
// signature is RSA-PSS over the mixed digest of every byte before the
// signature line, with the parameters of archive signatures (integrity/).
//
// Format version 1 is ASCII text, one record per line, each ended by a line
// feed, in this order (README "Updates"):
//   Quvelta-Release 1
//   app NAME
//   serial N
//   expires SECONDS             (since 1970, UTC)
//   mirror BASE-URL             (format 2 only, 1 to kReleaseMirrorLimit)
//   application VERSION MIN LENGTH DIGEST FILE
//   component NAME VERSION MIN LENGTH DIGEST FILE     (optional)
//   runtime NAME VERSION MIN LENGTH DIGEST FILE       (optional)
//   signature HEX
// Numbers are 1 to 18 decimal digits without a leading zero ("0" alone
// excepted), so each fits an int64_t; DIGEST is 128 lowercase hex digits.
// Nothing else is accepted: no other record, no blank line, no carriage
// return, no second blank between fields.
//
// Format version 2 is version 1 with mirror records: further base URLs
// that serve the same archives, tried in their order after the update URL
// when a place fails. A file without mirrors is written as version 1, so
// that clients which know only version 1 go on reading it; one with mirrors
// says version 2, so that such a client refuses it for its version instead
// of for an unknown record.
//
// Format version 3 is version 2 (mirrors optional) with roll-out records
// after the archives, in this order (ReleaseRollout):
//   share ROLE PERCENT          (0 to 99, each role with an entry at most once;
//                                a role without one is offered to every client)
//   pulled VERSION              (application versions, ascending, at most
//                                kReleasePulledLimit, not the entry's own)
//   critical VERSION            (at most one, 1 to the application's version)
// A file is written as the lowest version that holds its records: one
// without roll-out records stays version 1 or 2, byte for byte as before.
// Clients that read only versions 1 and 2 refuse a version 3 file whole and
// keep what they run: for a share below 100 that holds them back, as the
// share means to; for a pulled mark or a critical floor they go on running
// what they have until they are updated by a file they can read.
//
// Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "integrity/signature.h"

namespace qv::update {

inline constexpr int kReleaseFormatVersion = 1;
// The version of a file with mirror records.
inline constexpr int kReleaseMirrorFormatVersion = 2;
// The version of a file with roll-out records (share, pulled, critical).
inline constexpr int kReleaseRolloutFormatVersion = 3;
// The newest version this reader reads.
inline constexpr int kReleaseNewestFormatVersion = kReleaseRolloutFormatVersion;
// Pulled versions one file may name.
inline constexpr size_t kReleasePulledLimit = 64;
// Mirror records in one file, and the bytes of one mirror's base URL.
inline constexpr size_t kReleaseMirrorLimit = 8;
inline constexpr size_t kReleaseMirrorUrlLimit = 1000;
// The whole file, read from a server at most this far: a 4096-bit
// signature takes 1034 bytes of it, each component line at most 430.
inline constexpr size_t kReleaseFileLimit = 16384;
// One line without its line feed; the signature line may take 8192, as the
// tail's public key field does.
inline constexpr size_t kReleaseLineLimit = 1024;
inline constexpr size_t kReleaseSignatureLineLimit = 8192;
// A name (application, component, runtime) and an archive's file name.
inline constexpr size_t kReleaseNameLimit = 255;
inline constexpr size_t kReleaseNumberDigits = 18;

// "Quvelta-<app>-release.txt", the release file's name on the server
// (ReleaseFileName) and, with each byte outside letters, digits and "._~+-"
// written as %XX, in its URL below the update URL (ReleaseFileUrlName).
std::string ReleaseFileName(std::string_view appName);
std::string ReleaseFileUrlName(std::string_view appName);

enum class ReleaseRole { kApplication, kComponent, kRuntime };
// "application", "component", "runtime".
const char* RoleName(ReleaseRole role);

struct ReleaseEntry {
  ReleaseRole role = ReleaseRole::kApplication;
  std::string name;  // for the application: the app name
  int64_t version = 0;
  int64_t minVersion = 0;  // the oldest installed version that may update
  int64_t length = 0;      // the archive's bytes
  ArchiveDigest digest{};  // the archive's mixed digest
  std::string file;        // the archive's name below the update URL
};

// What a release says about how far its versions reach (format 3).
struct ReleaseRollout {
  // Per role (ReleaseRole's order), the share of clients, 0 to 100, to
  // which the entry's version is offered; 100 when the file names none.
  // Whether a client falls in it is its bucket's matter (update/bucket.h).
  int share[3] = {100, 100, 100};
  // Application versions the publisher took back: a client that installed
  // one starts the newest version below it that it has, or fetches the
  // entry's. Ascending, each once.
  std::vector<int64_t> pulled;
  // Installed application versions below this one must update before
  // they start; 0 when none must.
  int64_t critical = 0;

  int ShareOf(ReleaseRole role) const { return share[static_cast<int>(role)]; }
  // Whether any record of format 3 is needed to say this.
  bool Used() const;
};

struct Release {
  // As read; the writer derives it from `mirrors` and `rollout`.
  int formatVersion = kReleaseFormatVersion;
  std::string appName;
  int64_t serial = 0;
  int64_t expires = 0;  // seconds since 1970, UTC
  // Base URLs (IsReleaseMirrorUrl) that serve the archives as the update
  // URL does, in the order they are tried after it.
  std::vector<std::string> mirrors;
  // The application first, then the component and the runtime when given.
  std::vector<ReleaseEntry> entries;
  ReleaseRollout rollout;

  // The entry of `role`, or nullptr.
  const ReleaseEntry* Find(ReleaseRole role) const;
};

// The places of `entry`'s archive in the order they are tried: below the
// update URL first, then below each mirror (a mirror equal to the update
// URL is left out).
std::vector<std::string> ArchiveUrls(const Release& release, const ReleaseEntry& entry,
                                     const std::string& updateUrl);

// The text the signature covers: every line of the release before the
// signature line. Empty, with `error` set, when a field would not read back
// (a name that is not allowed, a number out of range, the application entry
// missing or the entries out of order).
std::string ReleaseBody(const Release& release, std::string& error);

// The mixed digest the signature is made over; none when the hash cannot
// start (the descriptor registry is full).
std::optional<ArchiveDigest> ReleaseBodyDigest(std::string_view body);

// The whole file: the body and the signature line.
std::string ReleaseText(std::string_view body, std::span<const unsigned char> signature);

// Reads the body's records (no signature line) into `out`. False, with
// `error` naming the line and what is wrong with it, when anything breaks
// the rules above. Does not check a signature: only for bytes that are
// already checked, and for tests.
bool ParseReleaseBody(std::string_view body, Release& out, std::string& error);

// Reads a whole release file: at most kReleaseFileLimit bytes, its
// signature line last, the signature valid for `key` over the body, and
// only then the body's records. False, with `error` set, when any of that
// fails; no key at all fails.
bool ReadRelease(std::span<const uint8_t> bytes, const rsa_key* key, Release& out,
                 std::string& error);

// A number as the release file holds it (1 to 18 digits, no leading zero
// but "0" itself); false for anything else.
bool ReadReleaseNumber(std::string_view text, int64_t& out);

// A component's name or an archive's file name: 1 to kReleaseNameLimit
// bytes of letters, digits, '.', '_', '+' and '~' (and '-' in a file name),
// not starting with '.', so that it stands in a URL and a folder name as it
// is. An application name may also hold blanks (not first or last) and any
// other printable ASCII character but '-', '/', '\\' and "..".
bool IsReleaseName(std::string_view name, bool isFileName);
bool IsReleaseAppName(std::string_view name);

// A mirror's base URL: "http://" or "https://", a host, and a path ending in
// '/', at most kReleaseMirrorUrlLimit bytes of letters, digits and
// "-._~:/[]%+" (no query, fragment, user name or blank), so that an archive's
// file name appended to it names a file below it.
bool IsReleaseMirrorUrl(std::string_view url);

}  // namespace qv::update
