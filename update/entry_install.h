// One entry of a release (the application, the component or a runtime) as
// the updater fetches and installs it: its archive from the first place
// that gives it whole and checked, extracted into a temporary folder of the
// installation and given its version folder.
//
// Blocking, on the updater's thread; logs "[Update]" lines.
#pragma once

#include <cstdint>
#include <string>

#include "archive/unarchiver.h"
#include "common/status.h"
#include "install/installation.h"
#include "update/release_file.h"
#include "update/updater.h"

namespace qv::update {

// The newest installed version of `name` that a start may run: a version
// set aside (pulled, or failed its starts) does not count. -1 for none.
int64_t InstalledVersion(const std::string& master, const std::string& name);

// The folder name `e` is installed under.
std::string InstalledName(const ReleaseEntry& e);

// "application Hello 2": how log lines name `e`.
std::string What(const ReleaseEntry& e);

// The archive of `e` into `path` from the first of its places (the update
// URL, then the release's mirrors) that gives it whole and checked; false
// (logged, nothing left) when none does.
bool FetchEntry(const UpdaterSettings& s, const Release& release, const ReleaseEntry& e,
                const std::string& path);

// Extracts the checked archive at `path` and gives it its version folder.
// What failed is logged; an archive that does not extract has its folder
// removed at once, any other temporary folder left is the installation's to
// remove.
Status InstallEntry(install::Installation& installation, const ReleaseEntry& e,
                    const std::string& path, const ExtractOptions& extract);

}  // namespace qv::update
