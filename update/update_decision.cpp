/*
 * Weighs a release against the versions installed here and returns what to install, together with
 * the log text that explains it. ReleaseActedOn judges the release as a whole and Newer one
 * entry's version; both DecideUpdate and DecideReleaseRuntime pass through them. DecideUpdate
 * alone also looks at the set-aside versions and, through Offered, at the roll-out. The helpers
 * append to the result's own lines as they answer, so the order of the checks is also the order of
 * the log.
 */
#include "update/update_decision.h"

#include <algorithm>

#include "update/bucket.h"

namespace qv::update {

namespace {

void Line(std::vector<std::string>& lines, const std::string& text) {
  lines.push_back("[Update] " + text + "\n");
}

int64_t InstalledOf(const InstalledVersions& installed, ReleaseRole role) {
  switch (role) {
    case ReleaseRole::kApplication:
      return installed.application;
    case ReleaseRole::kComponent:
      return installed.component;
    case ReleaseRole::kRuntime:
      return installed.runtime;
  }
  // Reached only by a value outside the enumerators; it counts as nothing installed.
  return -1;
}

// Whether the release as a whole may be acted on: this application's, not
// served again after a newer one, not expired. Adds the refusal's line.
bool ReleaseActedOn(const Release& release, std::string_view appName, int64_t now,
                    int64_t highestSerial, std::vector<std::string>& lines) {
  if (release.appName != appName) {
    Line(lines, "Refusing the release file: it is the release of '" + release.appName + "'");
    return false;
  }
  // An equal serial passes, so the release seen last can be judged again at every check: with 41
  // as the highest seen, 40 is refused and 41 goes on.
  if (release.serial < highestSerial) {
    Line(lines, "Refusing the release file: its serial " + std::to_string(release.serial) +
                    " is below " + std::to_string(highestSerial) +
                    ", the highest seen here (an older release served again)");
    return false;
  }
  // The second named by `expires` already counts as expired, so the age printed below is never
  // negative.
  if (release.expires <= now) {
    Line(lines, "The release file expired " + std::to_string(now - release.expires) +
                    " s ago (serial " + std::to_string(release.serial) +
                    "): it is not acted on until the server publishes a new one");
    return false;
  }
  return true;
}

// The name an entry of `role` must carry; empty for the application, whose
// name the release's own app record binds.
std::string_view BoundName(ReleaseRole role, std::string_view runtimeName) {
  switch (role) {
    case ReleaseRole::kApplication:
      return {};
    case ReleaseRole::kComponent:
      return kComponentName;
    case ReleaseRole::kRuntime:
      return runtimeName;
  }
  return {};
}

// Whether entry `e` may replace the installed version `have` (-1: none),
// with the line that says so or why not.
bool Newer(const ReleaseEntry& e, int64_t have, std::vector<std::string>& lines) {
  std::string what = std::string(RoleName(e.role)) + " " + e.name;
  // Equal versions stop here too, so an installed version is not installed over itself.
  if (e.version <= have) {
    Line(lines, "The " + what + " " + std::to_string(e.version) + " of the release is not above " +
                    std::to_string(have) + ", the installed one: nothing to install");
    return false;
  }
  // The lower bound concerns updates only. With version 12 and minVersion 10, an installed 8 is
  // refused and 10 accepted, while -1 (none installed) skips the test and may take 12 at once.
  if (have >= 0 && have < e.minVersion) {
    Line(lines, "The " + what + " " + std::to_string(e.version) +
                    " is only for installed versions " + std::to_string(e.minVersion) +
                    " and later, not " + std::to_string(have));
    return false;
  }
  Line(lines, "The release names " + what + " " + std::to_string(e.version) +
                  " (installed: " + (have < 0 ? std::string("none") : std::to_string(have)) + ")");
  return true;
}

// Whether entry `e`, newer than the installed `have`, is offered to this
// machine by the release's roll-out, with the line that says why not.
bool Offered(const Release& release, const ReleaseEntry& e, int64_t have,
             std::optional<uint64_t> bucket, std::vector<std::string>& lines) {
  int share = release.rollout.ShareOf(e.role);
  // A full share needs no bucket, so a caller may leave the bucket unset when no role is below
  // 100.
  if (share >= 100) return true;
  std::string what = std::string(RoleName(e.role)) + " " + e.name + " " + std::to_string(e.version);
  // Tested before the critical rule, so that a halt also holds back a critical version.
  if (share == 0) {
    Line(lines, "The " + what +
                    " is offered to 0 % of the clients (its roll-out is halted or "
                    "not begun): it is not installed here");
    return false;
  }
  // With critical 20, an installed 19 takes the entry whatever its bucket, and 20 goes on to the
  // draw. A machine without the application (-1) is not treated as critical, although -1 is below
  // 20.
  if (e.role == ReleaseRole::kApplication && have >= 0 && have < release.rollout.critical) {
    Line(lines, "The " + what + " is critical for versions below " +
                    std::to_string(release.rollout.critical) + ": installed whatever the bucket");
    return true;
  }
  // The position is the release's, drawn for its application version: a
  // component or runtime that comes with that version reaches the same
  // machines as it does.
  const ReleaseEntry* app = release.Find(ReleaseRole::kApplication);
  // The share is that of the entry's own role, but the draw uses the application's role and
  // version. An entry's own version stands in only when the release has no application entry.
  if (!BucketInShare(bucket, ReleaseRole::kApplication, app ? app->version : e.version, share)) {
    Line(lines, "The " + what + " is offered to " + std::to_string(share) +
                    " % of the clients, and this one is not among them yet");
    return false;
  }
  Line(lines, "The " + what + " is offered to " + std::to_string(share) +
                  " % of the clients, this one among them");
  return true;
}

}  // namespace

UpdatePlan DecideUpdate(const Release& release, std::string_view appName,
                        std::string_view runtimeName, int64_t now, int64_t highestSerial,
                        const InstalledVersions& installed) {
  UpdatePlan plan;
  if (!ReleaseActedOn(release, appName, now, highestSerial, plan.lines)) return plan;
  // Speaks for the release, not its entries: it stays true when every entry below is passed over,
  // and the updater then still records the serial.
  plan.trusted = true;
  for (const ReleaseEntry& e : release.entries) {
    std::string_view bound = BoundName(e.role, runtimeName);
    // A wrong name drops only this entry; the others are still judged.
    if (e.role != ReleaseRole::kApplication && e.name != bound) {
      Line(plan.lines, std::string("Refusing the ") + RoleName(e.role) + " " + e.name + " " +
                           std::to_string(e.version) + ": this bundle's " + RoleName(e.role) +
                           " is " + std::string(bound));
      continue;
    }
    // Must come before Newer. A set-aside version does not count as installed, so with 12 set
    // aside and 11 installed, Newer would find 12 above 11 and install it again.
    if (e.role == ReleaseRole::kApplication &&
        std::find(installed.setAside.begin(), installed.setAside.end(), e.version) !=
            installed.setAside.end()) {
      Line(plan.lines, "The application " + std::to_string(e.version) +
                           " of the release is set aside on this machine: it is not installed "
                           "again until a newer one is published");
      continue;
    }
    int64_t have = InstalledOf(installed, e.role);
    // Offered runs only for an entry that Newer accepted, so roll-out lines are not logged for
    // versions that would not be installed anyway.
    if (Newer(e, have, plan.lines) && Offered(release, e, have, installed.bucket, plan.lines)) {
      plan.install.push_back(e);
    }
  }
  return plan;
}

// The outcome starts as kRefused, so each early return is a refusal that only needs its line.
// Neither the roll-out share nor the set-aside list is consulted here: a runtime offered to 5 % of
// the clients is still chosen for an install that needs one.
RuntimeDecision DecideReleaseRuntime(const Release& release, std::string_view appName,
                                     std::string_view runtimeName, int64_t now,
                                     int64_t highestSerial, int64_t installedRuntime) {
  RuntimeDecision d;
  if (!ReleaseActedOn(release, appName, now, highestSerial, d.lines)) return d;
  const ReleaseEntry* runtime = release.Find(ReleaseRole::kRuntime);
  if (!runtime) {
    Line(d.lines, "Refusing the release file: it names no runtime");
    return d;
  }
  if (runtime->name != runtimeName) {
    Line(d.lines, "Refusing the runtime " + runtime->name + " " + std::to_string(runtime->version) +
                      " of the release file: this bundle's " + "runtime is " +
                      std::string(runtimeName));
    return d;
  }
  // Filled in before the outcome is known, so a kKeepInstalled result carries the release's entry
  // too.
  d.entry = *runtime;
  d.outcome = Newer(*runtime, installedRuntime, d.lines) ? RuntimeOutcome::kInstall
                                                         : RuntimeOutcome::kKeepInstalled;
  return d;
}

// With 5 installed, an offered 5 or 4 keeps it and 6 is installed; with -1, any number from 0 up
// is installed. The entry stays at its defaults, since a version file gives only a number.
RuntimeDecision DecideVersionFileRuntime(int64_t offered, int64_t installedRuntime) {
  RuntimeDecision d;
  if (offered == installedRuntime) {
    d.outcome = RuntimeOutcome::kKeepInstalled;
    Line(d.lines, "The server's runtime " + std::to_string(offered) +
                      " is the installed one: an installed runtime is never replaced in place");
  } else if (offered < installedRuntime) {
    d.outcome = RuntimeOutcome::kKeepInstalled;
    Line(d.lines, "Refusing the server's runtime " + std::to_string(offered) + ": it is below " +
                      std::to_string(installedRuntime) + ", the newest installed one");
  } else {
    d.outcome = RuntimeOutcome::kInstall;
  }
  return d;
}

bool IsVersionFileText(std::string_view text) {
  // Removed before the length test, so the line feed does not use up a digit. "17\n" passes;
  // "17\n\n" fails on the feed that is left, and "\n" alone becomes empty and fails.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || text.size() > kReleaseNumberDigits) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace qv::update
