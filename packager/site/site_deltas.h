// The deltas of an update site, as "packager publish" makes them: for each
// component the publish brings a new version of, a delta from each of the
// last K versions whose archives the site still holds, and the signed
// delta list (update/delta_list.h) bound to the new release's serial.
//
// Deltas are made from the archives' extracted files (never from the
// compressed archives), so what they are checked against is what a client
// has installed. A delta that would not be smaller than the full archive
// is not offered. Deltas still valid for the new release (their
// to-version is still its version) are listed again.
//
// Everything runs on the calling thread; failures come back as false with
// a message in `error`. Private key material is never printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "integrity/signature.h"
#include "update/release_file.h"

namespace qv::packager {

class Progress;

inline constexpr int kDefaultDeltaCount = 3;
inline constexpr int kDeltaCountLimit = 20;

struct SiteDeltas {
  std::string site;
  const update::Release* previous = nullptr;  // the site's release before this publish
  const update::Release* release = nullptr;   // the one about to be written
  int count = kDefaultDeltaCount;             // K; 0 makes none
  const rsa_key* key = nullptr;
  std::string scratch;  // a private folder for the extracted versions
  Progress* progress = nullptr;
};

struct MadeDelta {
  std::string file;
  int64_t length = 0;
  int64_t archiveLength = 0;
};

// Makes the deltas of `s.release`'s new versions and writes the delta list
// (only when there is a delta to list, or the site had a list before).
// `made` names each new delta file.
bool PublishSiteDeltas(const SiteDeltas& s, std::vector<MadeDelta>& made, std::string& error);

}  // namespace qv::packager
