// The release file of an update site (update/release_file.h) as "packager
// publish" keeps it: read back from the site, signed and written again
// after each archive it names is in place.
//
// Everything runs on the calling thread; failures come back as false with
// a message in `error`. Private key material is never printed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "integrity/signature.h"
#include "update/release_file.h"

namespace qv::packager {

// Days a release file is acted on by default after its publish.
inline constexpr int kDefaultReleaseDays = 28;

// The release file of `appName` in `site`: none when the site has none
// yet. False when one is there but cannot be read, or was signed neither
// with the public half of `key` nor with one of `alsoKeys` (the keys the
// site's key records name): another key's site is never taken over.
bool ReadSiteRelease(const std::string& site, const std::string& appName, const rsa_key& key,
                     std::optional<update::Release>& out, std::string& error,
                     const std::vector<RsaKeyPtr>& alsoKeys = {});

// `appName` as the file names of its archives hold it: each byte a release
// file name cannot hold becomes '_'.
std::string ArchiveNamePart(const std::string& appName);

// Moves (or copies) the finished archive `made` to site/file under a
// scratch name first and then renames it, so that a server never offers
// half an archive; fills in the entry's file, length and mixed digest.
bool PlaceSiteArchive(const std::string& made, const std::string& site, const std::string& file,
                      update::ReleaseEntry& entry, std::string& error);

// The length and mixed digest of an archive already in place.
bool DescribeSiteArchive(const std::string& path, update::ReleaseEntry& entry, std::string& error);

// Signs `release` with `key` and writes it as site/ReleaseFileName(app)
// under a scratch name, then renamed, so that a client reads the old or
// the new file whole.
bool WriteSiteRelease(const update::Release& release, const std::string& site, const rsa_key& key,
                      std::string& error);

// Writes `text` as site/name under a scratch name, then renamed, so that a
// client reads the old or the new file whole; its modification second is
// always later than the old file's, so a server's validators change.
bool WriteSiteText(const std::string& site, const std::string& name, const std::string& text,
                   std::string& error);

}  // namespace qv::packager
