// An archive a verified release file names, taken the same way wherever it
// is installed (by the updater, or by an online bundle's first install):
// fetched into a new file that is stopped at the named length, checked
// against the named mixed digest, and only then extracted, which checks
// its signature.
//
// Blocking, on the calling thread; nothing is logged here but the
// extraction's own lines.
#pragma once

#include <string>

#include "net/downloader.h"
#include "update/release_file.h"

namespace qv::update {

// GETs `url` into a new file at `path` (FetchToFile) and checks that its
// mixed digest is `entry`'s. True when the file is the archive the release
// names; otherwise the file is removed and `error` says why.
bool FetchReleaseArchive(const std::string& url, const std::string& path, const ReleaseEntry& entry,
                         std::string& error);

// The same for a download that must survive a poor network (an online
// bundle's first runtime, which the user waits for): `url` goes through the
// Downloader, whose retries ask for the rest only, and with
// `options.partialPath` what an earlier run took is resumed from: the kept
// bytes themselves become the file at `path` (DownloadOptions::wholePath),
// so the archive is on disk once. Without, or when nothing could be kept
// (then it is fetched once more), what arrives is written to a new file at
// `path` (exclusive, no-follow, 0600). The transfer stops as soon as more
// than the named length has come.
// Unless `options` has a deadline, the named length gives it one
// (DownloadTimes::DeadlineFor). True when exactly the named length arrived
// with the named digest;
// otherwise the file is removed and `error` says why.
bool DownloadReleaseArchive(const std::string& url, const std::string& path,
                            const ReleaseEntry& entry, const DownloadOptions& options,
                            std::string& error);

}  // namespace qv::update
