// The update decision: what a verified release file may make a client
// install, by the trust rules that hold on every machine.
//
// - no rollback: a release whose serial is below the highest one this
//   machine has seen is refused whole;
// - freeze: an expired release is not acted on;
// - no downgrade: a component is installed only when the release names a
//   version above the newest installed one, and only when the installed
//   one is not older than the release's oldest version that may update;
// - the archive to fetch is the one the release names, with its length and
//   digest (mix-and-match is the caller's check against these).
//
// Pure: no file, no network, no log; the caller logs `lines`. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/release_file.h"

namespace qv::update {

// The newest installed version of each component; -1 when none is.
struct InstalledVersions {
  int64_t application = -1;
  int64_t component = -1;
  int64_t runtime = -1;
};

struct UpdatePlan {
  // False when the release is refused or not acted on (rollback, expiry,
  // another application): nothing of it is installed and its serial is not
  // kept.
  bool trusted = false;
  // The entries to fetch and install, in release order.
  std::vector<ReleaseEntry> install;
  // One log line per decision, each ending in a line feed.
  std::vector<std::string> lines;
};

// `now` and `expires` in seconds since 1970; `highestSerial` is 0 when none
// has been seen.
UpdatePlan DecideUpdate(const Release& release, std::string_view appName, int64_t now,
                        int64_t highestSerial, const InstalledVersions& installed);

// The version file's text as old servers serve it: 1 to 18 ASCII digits,
// one line feed after them allowed, nothing else. False for anything else
// (a query, a path, escape sequences, a number past int64).
bool IsVersionFileText(std::string_view text);

}  // namespace qv::update
