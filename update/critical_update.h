// A critical update: a release may say that installed application versions
// below its critical version must update before they start. The updater
// keeps the last release it verified and acted on (kCachedReleaseFile); a
// start reads it (checked again with the tail's key, not older than the
// highest serial seen, not expired) and, when it names such a version above
// the one it would run, installs it before it starts anything, with the
// splash's bar following the download, then runs the new version. Without
// a network (or any other failure) the start runs what it has and says so.
//
// For the start's worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "update/release_file.h"
#include "update/updater.h"

namespace qv::update {

struct CriticalUpdate {
  ReleaseEntry entry;     // the application version to install first
  int64_t installed = 0;  // the version the start would run
  int64_t critical = 0;   // the release's critical version
};

// The critical update this start must install first, or none. Logs what
// it refuses of the kept release.
std::optional<CriticalUpdate> PendingCriticalUpdate(const UpdaterSettings& settings);

// Runs `program` as the updater for `settings` (installing at once, as no
// start waits to hand over) and waits for it; `progress` gets 0 to 100 as
// the critical version's archive arrives. True when that version is
// installed afterwards.
bool InstallCriticalUpdate(const std::string& program, UpdaterSettings settings,
                           const CriticalUpdate& update, const std::function<void(int)>& progress);

}  // namespace qv::update
