// Last stage: the application the tail carries, then the hand-over to the
// newest installed component.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "archive/unarchiver.h"
#include "common/fs.h"
#include "common/helpers.h"
#include "common/layout.h"
#include "common/log.h"
#include "common/process.h"
#include "launch/launch_app.h"
#include "launch/start_watch.h"
#include "platform/app.h"
#include "ui/splash.h"
#include "update/updater.h"
#include "wrapper/flow.h"
#include "wrapper/install_steps.h"

namespace qv::wrapper {

void InstallApplicationAndHandOver(FlowState& flow) {
  const std::string& appName = Field(flow.tail.appName);
  bool offline = !Field(flow.tail.appVersion).empty();
  if (offline) {
    LogLine("[Extractor] Offline installer - app to extract.\n");
    LogLine("[Extractor] APP folder is %s\n", flow.appFolder.c_str());
    flow.appTempFolder = MakeInstallFolder("App");
    LogLine("[Extractor] APP temp is %s\n", flow.appTempFolder.c_str());
    LogLine("[Extractor] Extracting App...\n");
    ExtractRequiredEntry(flow, flow.appTempFolder, 7);
    ExtractRequiredEntry(flow, flow.appTempFolder, 8);
    LogLine("[Extractor] Setting permissions...\n");
    ChModTreeExec(flow.appTempFolder);
    ChMod755(PathJoin(flow.appTempFolder, {layout::SplashFileName(appName)}));
  } else {
    LogLine("[Extractor] Online installer - no app to extract\n");
  }
  // The runtime gets its final folder before the application does, as when
  // it was finished before the application was extracted.
  FinishPendingRuntime(flow);
  if (offline) {
    PublishFolder(flow.appTempFolder, flow.appFolder);
    LogLine("[Extractor] Renaming App folder to %s\n", flow.appFolder.c_str());
  }

  std::optional<std::string> latestGu = PickFolder(flow.masterFolder, layout::kComponentName);
  if (!latestGu) {
    LogError("No latest App version even after download!\n");
    EndProcess(1);
  }
  SplashCleanup();
  LogLine("[Extractor] Will now run latest GU %s\n", latestGu->c_str());
  HandOver(flow, *latestGu);
}

update::UpdaterSettings UpdaterSettingsOf(const FlowState& flow) {
  update::UpdaterSettings settings;
  settings.masterFolder = flow.masterFolder;
  settings.appName = Field(flow.tail.appName);
  settings.updateUrl = flow.updateUrl;
  settings.publicKeyHex = Field(flow.tail.signaturePublicKey);
  settings.runtimeName = flow.jreName;
  return settings;
}

std::string UpdaterProgram(const FlowState& flow) {
  std::string program = platform::MainExecutablePath();
  return program.empty() ? flow.absoluteProgramPath : program;
}

namespace {

// With an update server, a detached updater checks it while the installed
// version starts; the start never waits for it (update/updater.h).
void StartUpdateCheck(const FlowState& flow) {
  if (!update::HasUpdateServer(flow.updateUrl)) return;
  // The updater installs into the master folder, which only the
  // administrator account may change for all users.
  if (StartsSharedInstall(flow)) {
    LogLine(
        "[Update] Installed for all users: updates are installed by the administrator "
        "account, not by this start\n");
    return;
  }
  update::UpdaterSettings settings = UpdaterSettingsOf(flow);
  settings.startPid = getpid();
  std::string program = UpdaterProgram(flow);
  std::string error;
  if (!update::StartUpdaterProcess(program, settings, error)) {
    LogLine("[Update] %s\n", error.c_str());
  } else {
    LogLine("[Update] Checking %s for updates in the background\n", flow.updateUrl.c_str());
    // It installs what it fetched once the application's version is picked.
    SetHandOverHook(update::LetUpdaterInstall);
  }
}

}  // namespace

void HandOver(FlowState& flow, const std::string& latestGuFolder) {
  flow.tailStream->Close();
  EndInstall();
  if (flow.prepareOnly) EndProcess(0);
  StartUpdateCheck(flow);
  // Judges this start of the application, so that a new version that keeps
  // failing is set aside; a user's start of an install for all users may
  // change nothing there.
  std::optional<StartWatch> watch;
  watch.emplace(flow.masterFolder, Field(flow.tail.appName), flow.startTrial,
                !StartsSharedInstall(flow));
  LaunchOutcome launched = LaunchApp({.masterFolder = flow.masterFolder,
                                      .versionFolder = latestGuFolder,
                                      .mode = kLaunchApplication,
                                      .runtimeName = flow.jreName,
                                      .appArgs = flow.args,
                                      .updateUrl = Field(flow.tail.updateUrl),
                                      .altUpdateUrl = flow.dynamicUpdateUrl,
                                      .program = flow.absoluteProgramPath,
                                      .appName = Field(flow.tail.appName),
                                      .ownFolder = flow.ownFolder,
                                      .watch = &*watch},
                                     flow.block);
  watch.reset();  // its clock stops before the process ends
  if (!launched.failure.ok()) EndProcess(launched.status);
  // The application's own exit status, as java gives it; a launch that
  // started nothing is a failed run, whatever came before.
  EndProcess(launched.status < 0 ? 1 : launched.status);
}

}  // namespace qv::wrapper
