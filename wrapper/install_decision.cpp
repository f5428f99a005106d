// Second stage: what is installed against what the tail carries, and, when
// installing, the tail's component extracted into its version folder with
// the splash put up.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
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
#include "ui/splash.h"
#include "wrapper/flow.h"
#include "wrapper/install_steps.h"

namespace qv::wrapper {

namespace {

// A runtime folder counts when it has bin/java and its class library: an
// rt.jar in lib or in jre/lib (the latter only looked for when java is
// there), or, for runtimes of Java 9 and later, which have no rt.jar, the
// module image lib/modules.
bool RuntimeFolderValid(const std::string& masterFolder, const std::string& jreFolder) {
  bool java = FileExists(PathJoin(masterFolder, {jreFolder, "bin", "java"})) != 0;
  bool rt = FileExists(PathJoin(masterFolder, {jreFolder, "lib", "rt.jar"})) != 0 ||
            FileExists(PathJoin(masterFolder, {jreFolder, "lib", "modules"})) != 0;
  if (!rt && java)
    rt = FileExists(PathJoin(masterFolder, {jreFolder, "jre", "lib", "rt.jar"})) != 0;
  return java && rt;
}

// Writes the dynamic splash image over the component's native one.
void OverrideSplashImage(const FlowState& flow, const std::string& path) {
  if (Field(flow.tail.canOverrideSplash) != "1") return;
  LogLine("[Extractor] Authorised to override the splash image.\n");
  size_t size = flow.dynamicSplashImage ? flow.dynamicSplashImage->size() : 0;
  LogLine("[Extractor] DynamicSplash is %d, size is %d\n", flow.dynamicSplashImage ? 1 : 0,
          static_cast<int>(size));
  if (size == 0) return;
  LogLine("[Extractor] Overwriting splash image at %s\n", path.c_str());
  if (FILE* file = fopen(path.c_str(), "wb")) {
    fwrite(flow.dynamicSplashImage->data(), 1, size, file);
    fclose(file);
  }
  ChMod755(path);
}

[[noreturn]] void Install(FlowState& flow) {
  if (flow.latestGuFolder) {
    LogLine("[Extractor] Note: Latest GU version does exist\n");
  } else {
    LogLine("[Extractor] Note: No latest GU version exists\n");
  }
  if (!flow.hasGU) {
    LogLine("[Extractor] Unable to run (we are just a launcher)\n");
    EndProcess(1);
  }
  // Before any folder gets its final name: a bundle cut short must not
  // put its first components beside an older release's others.
  RequireWholeTail(flow);

  EnsureFolder(flow.masterFolder);
  flow.guFolder =
      VersionFolderPathText(flow.masterFolder, layout::kComponentName, Field(flow.tail.guVersion));
  flow.appFolder = VersionFolderPathText(flow.masterFolder, Field(flow.tail.appName),
                                         Field(flow.tail.appVersion));
  LogLine("[Extractor] GU folder is %s\n", flow.guFolder.c_str());
  std::optional<std::string> guTemp = MakeTempFolder(flow.masterFolder);
  if (!guTemp) {
    LogLine("[Extractor] Unable to create GU Temp folder - assuming elevation required (%s)\n",
            strerror(errno));
    LogLine("[Extractor] Performing elevated setup and launch\n");
    EndProcess(1);
  }
  flow.guTempFolder = *guTemp;
  LogLine("[Extractor] GU temp is %s\n", flow.guTempFolder.c_str());
  TrackTempFolder(flow.guTempFolder);

  std::string lzma = PathJoin(flow.guTempFolder, {layout::kLzmaToolName});
  LogLine("[Extractor] LZMA path is %s\n", lzma.c_str());
  ExtractRequiredEntry(flow, flow.guTempFolder, 1);
  LogLine("[Extractor] Ensuring LZMA is executable.\n");
  if (chmod(lzma.c_str(), 0755) != 0) {
    LogLine("[Extractor] ***************************** Error setting LZMA executable! (%s)\n",
            strerror(errno));
  }
  ExtractRequiredEntry(flow, flow.guTempFolder, 2);
  OverrideSplashImage(flow, PathJoin(flow.guTempFolder, {"nativesplash.png"}));
  for (int entry = 3; entry <= 5; ++entry) ExtractRequiredEntry(flow, flow.guTempFolder, entry);
  LogLine("[Extractor] Extracted GU and GU Version\n");

  // Modes first: the folder is flushed when it is published, and its
  // final name must never lead to a folder still being changed.
  ChMod755(flow.guTempFolder);
  LogLine("[Extractor] Renaming GU folder to %s\n", flow.guFolder.c_str());
  PublishFolder(flow.guTempFolder, flow.guFolder);

  LogLine("[Extractor] Recreating GU location\n");
  flow.caCertsOverridePath = PathJoin(flow.guFolder, {"cacerts"});
  flow.nativeSplashPath = PathJoin(flow.guFolder, {"nativesplash.png"});
  LogLine("[Extractor] LZMA path is %s\n", PathJoin(flow.guFolder, {layout::kLzmaToolName}).c_str());
  LogLine("[Extractor] CACerts override path is %s\n", flow.caCertsOverridePath.c_str());
  LogLine("[Extractor] Native Splash PNG path is %s\n", flow.nativeSplashPath.c_str());

  LogLine("[Extractor] Configuring splash\n");
  configureSplash(flow.nativeSplashPath);
  LogLine("[Extractor] Showing splash\n");
  if (!flow.quiet) ShowSplash();
  SetProgress(-1);

  LogLine("[Extractor] Setting up a JRE\n");
  ProvisionRuntime(flow);
  InstallApplicationAndHandOver(flow);
}

// What is installed, and the decision it leads to, with its lines logged.
InstallDecision Decide(FlowState& flow) {
  LogLine("[Extractor] Checking for a latest valid GU\n");

  InstalledState installed;
  installed.latestGuFolder = PickFolder(flow.masterFolder, layout::kComponentName);
  installed.latestJreFolder = PickFolder(flow.masterFolder, flow.jreName);
  if (installed.latestJreFolder) {
    installed.jreValid = RuntimeFolderValid(flow.masterFolder, *installed.latestJreFolder);
  }
  flow.latestGuFolder = installed.latestGuFolder;
  flow.latestJreFolder = installed.latestJreFolder;
  flow.latestJreValid = installed.jreValid;

  InstallDecision decision =
      DecideInstall(installed, Field(flow.tail.guVersion), Field(flow.tail.appVersion), flow.hasGU,
                    [&flow] { return PickFolder(flow.masterFolder, Field(flow.tail.appName)); });
  for (const std::string& text : decision.lines) LogLine("%s", text.c_str());
  return decision;
}

// A start of what was installed for all users reads the shared versions and
// changes none of them: installing or updating there is the administrator
// account's job, and this run only says so.
[[noreturn]] void RunSharedInstall(FlowState& flow) {
  InstallDecision decision = Decide(flow);
  if (decision.outcome == InstallOutcome::kInstall) {
    LogError(
        "[Extractor] %s is installed for all users: installing or updating it needs the "
        "administrator account (root), so run this installer once as root; nothing was "
        "installed\n",
        flow.masterFolder.c_str());
    EndProcess(1);
  }
  PreloadRuntime(flow.masterFolder, *flow.latestJreFolder);
  LogLine("[Extractor] Running without extraction now\n");
  SplashCleanup();
  HandOver(flow, *flow.latestGuFolder);
}

}  // namespace

void RunInstallDecision(FlowState& flow) {
  flow.quiet = flow.silent || flow.prepareOnly;
  if (StartsSharedInstall(flow)) RunSharedInstall(flow);
  // A start that installs nothing takes no lock, so no other run, however
  // long it installs, holds it up: versions only ever appear whole under
  // their final names. An install takes the lock first, and a run that had
  // to wait for it looks again: the other install may have put in place
  // what this one was about to install, and then this run just runs.
  InstallDecision decision = Decide(flow);
  if (decision.outcome == InstallOutcome::kInstall && flow.hasGU) {
    if (BeginInstall(flow)) decision = Decide(flow);
  }
  if (decision.outcome == InstallOutcome::kInstall) Install(flow);
  InstallCriticalUpdateFirst(flow);

  // Just run: the runtime the start will use is known.
  PreloadRuntime(flow.masterFolder, *flow.latestJreFolder);
  RemoveLeftoversWhenIdle(flow);
  LogLine("[Extractor] Running without extraction now\n");
  SplashCleanup();
  HandOver(flow, *flow.latestGuFolder);
}

}  // namespace qv::wrapper
