// A start held up by a critical update: the new version is installed
// before anything starts, as the release file asks.
#include <optional>
#include <string>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/layout.h"
#include "common/log.h"
#include "ui/splash.h"
#include "update/critical_update.h"
#include "update/updater.h"
#include "wrapper/flow.h"

namespace qv::wrapper {

void InstallCriticalUpdateFirst(FlowState& flow) {
  if (!update::HasUpdateServer(flow.updateUrl) || StartsSharedInstall(flow) || flow.prepareOnly) {
    return;
  }
  update::UpdaterSettings settings = UpdaterSettingsOf(flow);
  std::optional<update::CriticalUpdate> critical = update::PendingCriticalUpdate(settings);
  if (!critical) return;
  const long long version = static_cast<long long>(critical->entry.version);
  const long long installed = static_cast<long long>(critical->installed);
  LogLine(
      "[Update] Versions below %lld must update before they start: installing %lld before "
      "starting, instead of %lld\n",
      static_cast<long long>(critical->critical), version, installed);
  if (!flow.quiet && flow.latestGuFolder) {
    configureSplash(PathJoin(flow.masterFolder, {*flow.latestGuFolder, "nativesplash.png"}));
    ShowSplash();
  }
  int logged = -1;
  bool done = update::InstallCriticalUpdate(
      UpdaterProgram(flow), settings, *critical, [&logged](int percent) {
        SetProgress(percent);
        // A line a quarter, so that the log shows the download went on.
        if (percent / 25 != logged) {
          logged = percent / 25;
          LogLine("[Update] Critical update: %d %%\n", percent);
        }
      });
  if (done) {
    LogLine("[Update] Installed the critical version %lld; starting it\n", version);
  } else {
    // Told to the user as well: the version that runs is one the publisher
    // asked to replace.
    LogError(
        "[Update] The critical version %lld could not be installed (no network, or the server "
        "failed; see logs/Updater.log): starting the installed version %lld\n",
        version, installed);
  }
  // The updater may have brought a new component and runtime too.
  flow.latestGuFolder = PickFolder(flow.masterFolder, layout::kComponentName);
  flow.latestJreFolder = PickFolder(flow.masterFolder, flow.jreName);
}

}  // namespace qv::wrapper
