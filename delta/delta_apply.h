// Building a new version from an installed one and a checked delta, into a
// folder the caller owns (an installation's temporary folder), file by
// file against the digests the delta carries.
//
// The delta is used only when it is the one asked for (its role, name,
// from- and to-version) and the installed version's files are exactly
// those it was made from: every file it names there, with its size and
// digest, and no other file. Then unchanged files are taken from the
// installed version through `take` (hard links or copies: the
// installation's TakeFiles), moved ones are copied, patches are applied
// and new files written; each written file is checked against its digest
// before the next. A failure leaves whatever was written in `folder` for
// the caller to remove; the status says why in a few words.
//
// Blocking, on the calling thread; nothing is logged.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/status.h"
#include "delta/delta_reader.h"
#include "delta/delta_writer.h"

namespace qv::delta {

// Takes `files` (relative paths, the same in both folders) of `from` into
// `folder`, making the folders on the way.
using TakeFiles = std::function<Status(
    const std::string& from, const std::vector<std::string>& files, const std::string& folder)>;

struct ApplyStats {
  int taken = 0, copied = 0, patched = 0, written = 0;
  uint64_t bytesWritten = 0;
};

struct ApplyOptions {
  // Whether a file of the installed version folder that the delta does not
  // name was written there by a start or an install rather than being part
  // of the version: such a file is no reason to refuse the base, and is not
  // taken. Absent: every such file refuses it.
  std::function<bool(const std::string& path)> isRunFile;
};

// kRefused: another delta than asked for, an installed version that is not
// the delta's base, a patch that does not apply or a file whose digest is
// wrong; kIncomplete: the delta ends early; kSystem: a file that cannot be
// read or written (a full disk).
Status ApplyDelta(DeltaFile& delta, const DeltaIdentity& expected, const std::string& from,
                  const std::string& folder, const TakeFiles& take, ApplyStats* stats = nullptr,
                  const ApplyOptions& options = {});

}  // namespace qv::delta
