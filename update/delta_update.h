// The updater's use of deltas: the delta list of the release it acts on,
// and a version built from the installed one and its delta.
//
// A delta is only a shorter way to the same version folder: whatever goes
// wrong with it (no list, a list of another release, a cut or refused
// download, an installed version that is not the delta's base, a patch
// that does not apply, a full disk) is logged with its reason and the
// caller takes the full archive instead.
//
// Blocking, on the updater's thread; logs "[Update]" lines.
#pragma once

#include <optional>
#include <string>

#include "install/installation.h"
#include "update/delta_list.h"
#include "update/release_file.h"

namespace qv::update {

// GETs the delta list of `release` from below `updateUrl` and checks it with
// `key`: its application must be the release's, and its serial that of the
// release or of an earlier one (the publish before roll-out steps). None
// (logged) when there is none or it is not this release's.
std::optional<DeltaList> FetchDeltaList(const std::string& updateUrl, const Release& release,
                                        const rsa_key* key);

// Whether deltas are used for `e` at all: the application and the
// component, whose version folders hold exactly their archive's files (a
// readied runtime holds files its install made).
bool TakesDeltas(const ReleaseEntry& e);

// The delta of `d` as an entry whose archive is the delta file, so that it
// is fetched and checked (length, digest) as archives are.
ReleaseEntry DeltaAsEntry(const ReleaseEntry& e, const DeltaEntry& d);

// Builds version `e` in a new temporary folder of `installation` from the
// installed version `from` (folder `fromFolder`) and the delta file at
// `path` (signature checked with `key`), and gives it its version folder
// `finalPath`. On failure the temporary folder is gone again and the
// status says why.
Status InstallFromDelta(install::Installation& installation, const ReleaseEntry& e, int64_t from,
                        const std::string& fromFolder, const std::string& path, const rsa_key* key,
                        const std::string& finalPath);

}  // namespace qv::update
