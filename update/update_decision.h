// The update decision: what a verified release file may make a client
// install, by the trust rules that hold on every machine.
//
// - no rollback: a release whose serial is below the highest one this
//   machine has seen is refused whole;
// - freeze: an expired release is not acted on;
// - no downgrade: a component is installed only when the release names a
//   version above the newest installed one, and only when the installed
//   one is not older than the release's oldest version that may update;
// - role and name: the component entry must name the component
//   ("Quvelta") and the runtime entry the bundle's own runtime, so that a
//   runtime published under another name is never installed as this one;
// - the archive to fetch is the one the release names, with its length and
//   digest (mix-and-match is the caller's check against these);
// - roll-out: an entry offered to a share of the clients is installed only
//   when this machine's bucket falls in it (a share of 0 is a halt: those
//   that have the version keep it, nobody else gets it); an application
//   below the release's critical version takes the offered one whatever
//   its bucket, unless the roll-out is halted;
// - a version this machine does not start (pulled, set aside) is never
//   installed again, and counts as not installed.
//
// The first install of an online bundle takes its runtime by the same
// rules (DecideReleaseRuntime), and from an old server's version file only
// when it is above every runtime installed (DecideVersionFileRuntime).
//
// Pure: no file, no network, no log; the caller logs `lines`. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/layout.h"
#include "update/release_file.h"

namespace qv::update {

// The newest installed version of each component that a start may run
// (not set aside, common/set_aside.h); -1 when none is.
struct InstalledVersions {
  int64_t application = -1;
  int64_t component = -1;
  int64_t runtime = -1;
  // The application's versions this machine does not start (pulled, or
  // set aside after failed starts): never installed again.
  std::vector<int64_t> setAside{};
  // This machine's roll-out bucket (update/bucket.h); none: outside every
  // share below 100.
  std::optional<uint64_t> bucket{};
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

// The name the component's entry must carry.
using layout::kComponentName;

// `now` and `expires` in seconds since 1970; `highestSerial` is 0 when none
// has been seen; `runtimeName` is the bundle's runtime (its jre name).
UpdatePlan DecideUpdate(const Release& release, std::string_view appName,
                        std::string_view runtimeName, int64_t now, int64_t highestSerial,
                        const InstalledVersions& installed);

// What an install does about the runtime a server offers.
enum class RuntimeOutcome {
  kInstall,        // fetch and install the offered runtime
  kKeepInstalled,  // the offer is not above the installed one: run that
  kRefused,        // the offer cannot be trusted: run the installed one, if any
};

struct RuntimeDecision {
  RuntimeOutcome outcome = RuntimeOutcome::kRefused;
  ReleaseEntry entry;              // for kInstall from a release: what to fetch
  std::vector<std::string> lines;  // each ending in a line feed
};

// The runtime of a verified release, for an install that needs one: the
// release must be this application's, not older than `highestSerial`, not
// expired, and name a runtime called `runtimeName`; it is installed only
// above `installedRuntime` (-1: none) and when that one may update to it.
RuntimeDecision DecideReleaseRuntime(const Release& release, std::string_view appName,
                                     std::string_view runtimeName, int64_t now,
                                     int64_t highestSerial, int64_t installedRuntime);

// The runtime an old server's version file names (`offered`): installed
// only above `installedRuntime`, the newest installed one (-1: none), so a
// server can neither replace an installed folder in place nor go back.
RuntimeDecision DecideVersionFileRuntime(int64_t offered, int64_t installedRuntime);

// The version file's text as old servers serve it: 1 to 18 ASCII digits,
// one line feed after them allowed, nothing else. False for anything else
// (a query, a path, escape sequences, a number past int64).
bool IsVersionFileText(std::string_view text);

}  // namespace qv::update
