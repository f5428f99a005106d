// The client's roll-out bucket: a random number made once per master
// folder and kept in it (QVBucket), never sent anywhere. A release that
// offers a version to a share of its clients (ReleaseRollout::share) is
// installed here only when this bucket's position for that version falls
// in the share.
//
// The number stays the same for the master folder's life; the position it
// gives is drawn from it anew for each application version (the component
// and runtime a release brings with it go to the same machines). So within one
// release the same clients are in: raising the share keeps everyone it
// already reached, and a halt that is lifted reaches the same clients
// again; while across releases another tenth of the clients goes first,
// so that no machine carries every early version.
//
// The file is "bucket N\n" (N: 1 to 18 digits). It is read under the
// trusted-file rules (OpenTrustedFile): one that another user may have
// planted or changed is refused, logged, and not replaced, and the machine
// then counts as outside every share below 100. A new one is written under
// a scratch name and linked into place, so that two updaters at once end
// up with the same number.
//
// Any thread; the file calls are for the updater process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "update/release_file.h"

namespace qv::update {

inline constexpr const char* kBucketFile = "QVBucket";
// Positions a bucket falls on: a share of P % takes the first P * 100.
inline constexpr int64_t kBucketPositions = 10000;

// The master folder's bucket, made now when there is none; none (logged)
// when it is refused or cannot be made.
std::optional<uint64_t> ReadOrMakeBucket(const std::string& masterFolder);

// Where `bucket` falls, 0 to kBucketPositions - 1, for `version` of `role`.
int64_t BucketPosition(uint64_t bucket, ReleaseRole role, int64_t version);

// Whether a client of `bucket` (none: outside every partial share) is
// among the `share` % (0 to 100) that `version` of `role` is offered to.
bool BucketInShare(std::optional<uint64_t> bucket, ReleaseRole role, int64_t version, int share);

}  // namespace qv::update
