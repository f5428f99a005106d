// The delta byte format: how one version of a component is made from an
// older one, shared by the packaging tool that writes deltas and the
// installer that applies them.
//
// A delta file is an .xz stream (LZMA2) of the body, followed by a
// signature trailer:
//   signature   RSA-PSS over the mixed digest of every byte before it (the
//               .xz stream), with the parameters of archive signatures
//   u32         the signature's length in bytes (1 to kSignatureLimit)
//   8 bytes     kTrailerMagic
// Nothing of the body is read before the signature has been checked.
//
// The body, format version 1; integers are little-endian, a string is a
// u32 length and that many bytes:
//   8 bytes     kBodyMagic
//   u32         format version (1)
//   string      role ("application", "component", "runtime")
//   string      name (the component's folder name)
//   i64, i64    from-version, to-version
//   u32         count of the old version's files, then for each, in path
//               order: string path, u64 size, the first kShortDigestBytes
//               of its mixed digest (to name a file that differs)
//   64 bytes    the old version's digest (VersionDigest): the mixed digest
//               of every old file's path, size and whole mixed digest, so
//               the whole base is checked while each file costs a few bytes
//   u32         count of the new version's entries, then for each:
//     u8        kind (DeltaKind)
//     string    path
//     u32       mode (permission bits, as the archive's extraction left them)
//     kSame:    string base (an old file with these very bytes; its size
//               and digest are the checked base's)
//     kPatch:   u64 size, 64-byte mixed digest of the new file, string base,
//               u64 payload length, the payload: a zstd frame that rebuilds
//               the file with the base's bytes as its prefix
//     kWhole:   u64 size, 64-byte mixed digest, u64 payload length (the
//               size), the file's bytes
//   8 bytes     kEndMagic, and then the end of the stream
// Paths are relative, "/" between parts, 1 to kPathLimit bytes, never
// leaving their folder; the old list is sorted and unique, and the new
// entries are unique (the folders on a path are made as it is written).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "integrity/signature.h"

namespace qv::delta {

inline constexpr int kDeltaFormatVersion = 1;
inline constexpr std::string_view kBodyMagic = "QVDELTA\n";
inline constexpr std::string_view kEndMagic = "QVDEND\n\n";
inline constexpr std::string_view kTrailerMagic = "QVDSIG1\n";

inline constexpr size_t kPathLimit = 1024;
inline constexpr size_t kShortDigestBytes = 4;
inline constexpr size_t kNameLimit = 255;
inline constexpr size_t kSignatureLimit = 1024;
// Files in one version: far above any application or runtime.
inline constexpr uint32_t kFileCountLimit = 1000000;
// One file of a version (the runtime's module image is the largest).
inline constexpr uint64_t kFileSizeLimit = uint64_t{1} << 32;

enum class DeltaKind : uint8_t { kFolder = 1, kSame = 2, kPatch = 3, kWhole = 4 };

// A file of the version a delta was made from.
struct OldFile {
  std::string path;
  uint64_t size = 0;
  std::array<uint8_t, kShortDigestBytes> shortDigest{};
};

// One entry of the new version. `payloadLength` is what follows the entry
// in the body (kPatch, kWhole); the bytes themselves are read separately.
// A kSame entry's size and digest are not in the body: the base's.
struct NewEntry {
  DeltaKind kind = DeltaKind::kFolder;
  std::string path;
  uint32_t mode = 0;
  uint64_t size = 0;
  ArchiveDigest digest{};
  std::string base;
  uint64_t payloadLength = 0;
};

struct DeltaHeader {
  std::string role;
  std::string name;
  int64_t fromVersion = 0;
  int64_t toVersion = 0;
  std::vector<OldFile> oldFiles;
  ArchiveDigest baseDigest{};
};

}  // namespace qv::delta
