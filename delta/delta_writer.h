// Making a delta (delta/delta_format.h) from two extracted versions of a
// component, for the packaging tool.
//
// Each file of the new version is named by digest when an old file has
// its very bytes (at its own path first), carried as a zstd patch against
// the old file of its path (or, for a file that is new by name, of the
// same name in another folder) when that is smaller, and carried whole
// otherwise. The body is compressed with LZMA2 (.xz) and signed.
//
// Blocking, on the calling thread; nothing is logged.
#pragma once

#include <cstdint>
#include <string>

#include "common/status.h"
#include "integrity/signature.h"

namespace qv::delta {

struct DeltaIdentity {
  std::string role;  // "application", "component", "runtime"
  std::string name;
  int64_t fromVersion = 0;
  int64_t toVersion = 0;
};

struct DeltaStats {
  int same = 0, patched = 0, whole = 0, folders = 0;
  uint64_t newBytes = 0;    // the new version's files
  uint64_t deltaBytes = 0;  // the delta file
};

// Writes the delta from the version in `oldFolder` to the one in
// `newFolder` to a new file at `out` (replaced when there), signed with
// `key`. On failure nothing is left at `out` and the status says why.
Status MakeDelta(const std::string& oldFolder, const std::string& newFolder,
                 const DeltaIdentity& identity, const rsa_key& key, const std::string& out,
                 DeltaStats* stats = nullptr);

}  // namespace qv::delta
