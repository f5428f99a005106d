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
// The caller holds the master folder's install lock. Logs each removal.
#pragma once

#include <cstddef>
#include <string>

namespace qv::update {

inline constexpr size_t kKeptVersions = 2;

// Whether a running process uses `folder` (as above).
bool FolderInUse(const std::string& folder);

// Whether `master` holds more than `keep` "Quvelta-<name>-<version>-complete"
// folders (then RemoveOldVersions has something to look at).
bool HasOldVersions(const std::string& master, const std::string& name,
                    size_t keep = kKeptVersions);

// Removes the "Quvelta-<name>-<version>-complete" folders of `master` past
// the newest `keep`, except those in use, themselves or through their class
// path view in `viewFolder` (ClassPathViewFolder, runtime/app_class_data.h),
// which goes with them, and except version `wayBack` (-1: none), which a
// start goes back to should a newer one fail its starts. Returns how many
// were removed.
int RemoveOldVersions(const std::string& master, const std::string& name,
                      const std::string& viewFolder, size_t keep = kKeptVersions,
                      long wayBack = -1);

}  // namespace qv::update
