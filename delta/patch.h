// Binary diffs of one file against its old self, with zstd's "patch from"
// mode: the old bytes are the compressor's prefix (its reference), and
// long-distance matching finds what moved however far. The frame is an
// ordinary zstd frame that only decodes with the same prefix.
//
// Every function may be called from any thread; each call has its own
// compression or decompression context.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/status.h"

namespace qv::delta {

// The zstd level for a new file of `size` bytes: the strongest where it is
// cheap, lower for the largest files, whose level-19 search would take
// minutes.
int PatchLevel(uint64_t size);

// A frame that rebuilds `target` from `base`. kSystem when zstd fails.
Status MakePatch(std::span<const uint8_t> base, std::span<const uint8_t> target, int level,
                 std::vector<uint8_t>& out);

// Rebuilds the file from `patch` and `base` into `out`, which must come out
// exactly `size` bytes long. kRefused when the frame does not decode with
// this base or gives another length.
Status ApplyPatch(std::span<const uint8_t> base, std::span<const uint8_t> patch, uint64_t size,
                  std::vector<uint8_t>& out);

}  // namespace qv::delta
