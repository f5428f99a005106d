// Old installed versions: after an update the master folder keeps the
// newest two version folders of each component, and an older one only while
// a running process uses it.
//
// A folder is in use when any process this user may look at (/proc) has its
// working folder, an open file or a mapped file below it (the same file
// here, not one of another mount namespace under the same path). What a
// process names on its command line does not count: any user may name any
// folder there. An old folder goes by
// being renamed to a QuveltaTemp- name first and then removed, so a removal
// that is cut never leaves part of a version under a name a run picks.
//
// An old folder in use leaves its pickable name at once: it is renamed to
// "QuveltaRetired-<seconds>/<entry>", which no run picks, and goes once
// nothing uses it, or kRetiredSeconds after it was set aside whatever uses
// it then, so that no process (another user's among them, which may sit in
// a folder of an install for all users) keeps a version for ever. A
// runtime, whose ".plugin" bundle leads to its folder by name, stays under
// its name while in use, as before.
//
// The caller holds the master folder's install lock. Logs each removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::update {

inline constexpr size_t kKeptVersions = 2;
// How long an old version in use is kept at most: a week.
inline constexpr int64_t kRetiredSeconds = 7 * 24 * 3600;

// Whether a running process uses `folder` (as above).
bool FolderInUse(const std::string& folder);

// Whether `master` holds more than `keep` "Quvelta-<name>-<version>-complete"
// folders, or a set-aside one of `name` (then RemoveOldVersions has
// something to look at).
bool HasOldVersions(const std::string& master, const std::string& name,
                    size_t keep = kKeptVersions);

// Removes the "Quvelta-<name>-<version>-complete" folders of `master` past
// the newest `keep`, except those in use, themselves or through their class
// path view in `viewFolder` (ClassPathViewFolder, runtime/app_class_data.h),
// which goes with them, and except version `wayBack` (-1: none), which a
// start goes back to should a newer one fail its starts. Those in use are
// set aside, as above, and removed by a later call once unused or past the
// bound. `now` is the time in seconds since 1970 (-1: the clock's).
// Returns how many were removed.
int RemoveOldVersions(const std::string& master, const std::string& name,
                      const std::string& viewFolder, size_t keep = kKeptVersions, long wayBack = -1,
                      int64_t now = -1);

}  // namespace qv::update
