// The files and folders of an installed or extracted version, each file
// with its size, mode and mixed digest: what a delta is made from and what
// it is checked against.
//
// Blocking, on the calling thread; nothing is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/status.h"
#include "integrity/signature.h"

namespace qv::delta {

struct ScannedEntry {
  std::string path;  // relative, "/" between parts
  bool folder = false;
  uint32_t mode = 0;  // permission bits
  uint64_t size = 0;
  ArchiveDigest digest{};  // files only, when asked for
};

// Every entry below `root`, sorted by path. With `digests` each file's
// mixed digest is computed. kRefused for anything but folders and regular
// files (a link, a device), kSystem when something cannot be read.
Status ScanFolder(const std::string& root, bool digests, std::vector<ScannedEntry>& out);

// The whole file at `path` into `out`; kSystem when it cannot be read.
Status ReadWholeFile(const std::string& path, std::vector<uint8_t>& out);

// The digest of a whole version (delta/delta_format.h): the mixed digest
// of each file's path, a NUL, its size (8 bytes, little-endian) and its
// mixed digest, in path order, from `files` (folders are passed over).
std::optional<ArchiveDigest> VersionDigest(const std::vector<ScannedEntry>& files);

// The mixed digest of `bytes`.
std::optional<ArchiveDigest> DigestOf(std::span<const uint8_t> bytes);

}  // namespace qv::delta
