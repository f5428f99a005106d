/*
 * Trims a release's list of pulled versions in place.
 */
#include "packager/site/site_rollout.h"

#include <algorithm>

namespace qv::packager {

void DropSettledPulls(update::Release& release) {
  const update::ReleaseEntry* app = release.Find(update::ReleaseRole::kApplication);
  if (!app || release.rollout.ShareOf(update::ReleaseRole::kApplication) < 100) return;
  std::vector<int64_t>& pulled = release.rollout.pulled;
  // With version 12 offered to all, pulled 9, 12, 14 becomes 12, 14: the offered version's own
  // mark stays.
  pulled.erase(std::remove_if(pulled.begin(), pulled.end(),
                              [app](int64_t version) { return version < app->version; }),
               pulled.end());
}

}  // namespace qv::packager
