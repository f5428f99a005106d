#include "update/update_decision.h"

namespace qv::update {

namespace {

int64_t InstalledOf(const InstalledVersions& installed, ReleaseRole role) {
  switch (role) {
    case ReleaseRole::kApplication:
      return installed.application;
    case ReleaseRole::kComponent:
      return installed.component;
    case ReleaseRole::kRuntime:
      return installed.runtime;
  }
  return -1;
}

}  // namespace

UpdatePlan DecideUpdate(const Release& release, std::string_view appName, int64_t now,
                        int64_t highestSerial, const InstalledVersions& installed) {
  UpdatePlan plan;
  auto line = [&plan](std::string text) { plan.lines.push_back("[Update] " + text + "\n"); };
  if (release.appName != appName) {
    line("Refusing the release file: it is the release of '" + release.appName + "'");
    return plan;
  }
  if (release.serial < highestSerial) {
    line("Refusing the release file: its serial " + std::to_string(release.serial) + " is below " +
         std::to_string(highestSerial) + ", the highest seen here (an older release served again)");
    return plan;
  }
  if (release.expires <= now) {
    line("The release file expired " + std::to_string(now - release.expires) + " s ago (serial " +
         std::to_string(release.serial) +
         "): it is not acted on until the server publishes a new one");
    return plan;
  }
  plan.trusted = true;
  for (const ReleaseEntry& e : release.entries) {
    std::string what = std::string(RoleName(e.role)) + " " + e.name;
    int64_t have = InstalledOf(installed, e.role);
    if (e.version <= have) {
      line("The " + what + " " + std::to_string(e.version) + " of the release is not above " +
           std::to_string(have) + ", the installed one: nothing to install");
    } else if (have >= 0 && have < e.minVersion) {
      line("The " + what + " " + std::to_string(e.version) + " is only for installed versions " +
           std::to_string(e.minVersion) + " and later, not " + std::to_string(have));
    } else {
      line("The release names " + what + " " + std::to_string(e.version) +
           " (installed: " + (have < 0 ? std::string("none") : std::to_string(have)) + ")");
      plan.install.push_back(e);
    }
  }
  return plan;
}

bool IsVersionFileText(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || text.size() > kReleaseNumberDigits) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace qv::update
