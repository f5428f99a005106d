// Third stage: a fresh private runtime for every install, from the tail, a
// compatible runtime already on the system, or the update server.
#include <sys/stat.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "archive/streamer.h"
#include "archive/unarchiver.h"
#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/layout.h"
#include "common/log.h"
#include "common/process.h"
#include "common/threads.h"
#include "install/runtime_ready.h"
#include "integrity/signature.h"
#include "launch/launch_app.h"
#include "launch/spawner.h"
#include "net/partial_download.h"
#include "runtime/jre_bundle.h"
#include "runtime/jre_search.h"
#include "runtime/runtime_archive.h"
#include "ui/splash.h"
#include "update/fetch.h"
#include "update/key_chain.h"
#include "update/release_archive.h"
#include "update/release_file.h"
#include "update/update_decision.h"
#include "update/update_state.h"
#include "wrapper/flow.h"
#include "wrapper/install_steps.h"

namespace qv::wrapper {

namespace {

constexpr size_t kMaxVersionLength = 50;
// A version file is at most 18 digits and a line feed: more than this many
// bytes ends its transfer.
constexpr size_t kVersionFileLimit = 64;
// What an interrupted run took of a runtime archive waits here for the next
// run: beside the version folders, where the removal of temporary folders
// left by interrupted installs does not reach it.
constexpr const char* kPartialDownloadsFolder = "QuveltaDownloads";

std::string PartialDownloadsFolder(const FlowState& flow) {
  return PathJoin(flow.masterFolder, {kPartialDownloadsFolder});
}

// The splash bar follows the archive's bytes, kept ones included, and never
// goes back (PercentProgress).
std::function<void(uint64_t, uint64_t)> SplashDownloadProgress() {
  return PercentProgress([](int percent) { SetProgress(percent); });
}

std::string VersionFileUrl(const std::string& updateUrl, const std::string& jreName) {
  return updateUrl + layout::VersionFileName(jreName) +
         "?time=" + std::to_string(WallClockMillis());
}

// Fetches the version file only so that the network's proxy detection takes
// place before the component needs the network; the outcome does not matter.
void ProbeJREVersionFile(const std::string& folder, const std::string& updateUrl,
                         const std::string& jreName) {
  if (layout::IsNoUpdateServerUrl(updateUrl)) {
    LogLine("[Extractor] Invalid Update URL. Skipping...\n");
    return;
  }
  std::string path = PathJoin(folder, {layout::VersionFileName(jreName)});
  // One try, a few dozen bytes at most: an offline install does not need
  // the server, and what it answers is kept only when it is a version.
  update::Fetched fetched =
      update::FetchSmall(VersionFileUrl(updateUrl, jreName), kVersionFileLimit, "", "");
  if (fetched.status == update::Fetched::Status::kBody && update::IsVersionFileText(fetched.body)) {
    ReplaceFileWhole(path, fetched.body, 0644);
  }
}

void ShowUnlessQuiet(const FlowState& flow) {
  if (!flow.quiet) ShowSplash();
}

// Reads the runtime version from the downloaded version file: everything up
// to the first line break or blank.
std::string ReadVersionFile(const std::string& path) {
  std::string version;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    LogLine("[JREDownload] ************************** Unable to open version file! [%d]\n", errno);
    return version;
  }
  LogLine("[JREDownload] Extracting version: ");
  for (int c; (c = fgetc(file)) != EOF;) {
    LogLine("%c", c);
    if (c == '\n' || c == '\r' || c == ' ') {
      LogLine("\n[JREDownload] Spaces in version file, assuming EOF\n");
      break;
    }
    // The version becomes part of a folder path and of a URL: a server must
    // not be able to point either of them elsewhere.
    if (c == '/' || c == '\\' || c == '\0') {
      LogLine("\n[JREDownload] Version invalid (not a plain name)\n");
      fclose(file);
      EndProcess(1);
    }
    version += static_cast<char>(c);
    if (version.size() > kMaxVersionLength) {
      LogLine("\n[JREDownload] Version invalid (too long)\n");
      fclose(file);
      EndProcess(1);
    }
  }
  LogLine("\n");
  fclose(file);
  LogLine("[JREDownload] JRE Version is %s\n", version.c_str());
  return version;
}

// A new temporary folder for the runtime, removed should the install fail;
// the process ends when none can be made.
std::string MakeJreTempFolder() {
  return MakeInstallFolder("JRE");
}

// A downloaded runtime, extracted into `tempFolder`, readied.
void ReadyDownloadedRuntime(const std::string& tempFolder) {
  install::ReadyRuntime(tempFolder, "[JREDownload]");
  LogLine("[JREDownload] Downloaded JRE is now ready.\n");
}

// The version of the newest installed runtime when it is whole (it has its
// java and class library); -1 when none is.
int64_t InstalledRuntimeVersion(const FlowState& flow) {
  return flow.latestJreFolder && flow.latestJreValid ? layout::FolderVersion(*flow.latestJreFolder)
                                                     : -1;
}

// What the server offers is not taken: the installed runtime goes on being
// the one that runs, and without one the install ends.
std::nullopt_t KeepInstalledRuntime(const FlowState& flow) {
  if (InstalledRuntimeVersion(flow) < 0) {
    if (!flow.quiet) SplashCleanup();
    LogError("[JREDownload] No installed JRE to run instead; the install ends\n");
    EndProcess(1);
  }
  LogLine("[JREDownload] Keeping the installed JRE %s\n", flow.latestJreFolder->c_str());
  return std::nullopt;
}

// The runtime the verified release file names, fetched into a new file
// stopped at the named length, checked against the named digest and then
// extracted (signature checked) into a new temporary folder. Returns its
// version, or nothing when the installed runtime stays.
std::optional<std::string> DownloadReleaseRuntime(FlowState& flow, const update::Release& release,
                                                  const update::KeyChain& chain,
                                                  std::string& tempFolder) {
  update::StoredTrust trust = update::ReadStoredTrust(flow.masterFolder);
  int64_t floor =
      update::SerialFloor(update::ReadUpdateState(flow.masterFolder), chain,
                          trust.roots.empty() ? chain.walked.front() : trust.roots.front());
  update::RuntimeDecision decision = update::DecideReleaseRuntime(
      release, Field(flow.tail.appName), flow.jreName, static_cast<int64_t>(time(nullptr)), floor,
      InstalledRuntimeVersion(flow));
  LogLines(decision.lines);
  if (decision.outcome != update::RuntimeOutcome::kInstall) return KeepInstalledRuntime(flow);
  const update::ReleaseEntry& e = decision.entry;
  // What a run that ended early took of this archive is kept (and every
  // other partial download dropped); the whole, checked archive is the kept
  // file renamed beside it, so it is on disk once.
  std::string partial = PreparePartialDownload(PartialDownloadsFolder(flow), e.file);
  if (partial.empty()) {
    LogError("[JREDownload] No private folder to download the JRE into\n");
    EndProcess(1);
  }
  std::string path = PathJoin(PartialDownloadsFolder(flow), {e.file + ".checked"});
  ShowUnlessQuiet(flow);
  // Below the update URL first, then below each mirror the release names,
  // until one place gives the archive whole with the named digest.
  bool fetched = false;
  for (const std::string& url : update::ArchiveUrls(release, e, flow.updateUrl)) {
    unlink(path.c_str());
    LogLine("[JREDownload] Fetching JRE %lld from %s (%lld bytes, as the release file names)\n",
            static_cast<long long>(e.version), url.c_str(), static_cast<long long>(e.length));
    // Through the Downloader: a cut transfer is tried again for the rest,
    // and what a run that ended early took is resumed from.
    DownloadOptions options;
    options.partialPath = partial;
    if (!flow.quiet) options.progress = SplashDownloadProgress();
    std::string error;
    if (update::DownloadReleaseArchive(url, path, e, options, error)) {
      fetched = true;
      break;
    }
    LogLine("[JREDownload] Refusing the JRE %lld: %s\n", static_cast<long long>(e.version),
            error.c_str());
  }
  if (!fetched) return KeepInstalledRuntime(flow);
  tempFolder = MakeJreTempFolder();
  SetUnpack200Path(LocateUnpack200(tempFolder));
  LogLine("[JREDownload] Extracting JRE archive to %s\n", tempFolder.c_str());
  // Signed by the bundle's key, or by a key the chain of trust leads to.
  ExtractOptions options = ExtractOptions::Defaults();
  options.alsoKeys = update::ArchiveKeys(chain);
  Status extracted = ExtractArchiveFromFile(path, tempFolder, &options);
  unlink(path.c_str());
  if (extracted.endsTheRun()) EndProcess(1);
  if (!extracted.ok()) {
    LogLine("[JREDownload] Failed to extract JRE archive.\n");
    EndProcess(1);
  }
  ReadyDownloadedRuntime(tempFolder);
  return std::to_string(e.version);
}

enum class ReleaseFile { kNone, kRefused, kVerified };

// The release file, when the server has one, verified into `out` with the
// keys the chain of trust leads to from the root this folder trusts (the
// bundle's own at a first install). kNone when the server answers without
// one (an old server, whose version file names the runtime).
ReleaseFile FetchReleaseFile(const FlowState& flow, update::Release& out, update::KeyChain& chain) {
  const std::string& appName = Field(flow.tail.appName);
  if (!update::IsReleaseAppName(appName)) return ReleaseFile::kNone;
  const std::string& hex = Field(flow.tail.signaturePublicKey);
  std::vector<uint8_t> der(hex.size() / 2 + 2);
  int length = HexToBytes(der, hex);
  der.resize(length > 0 ? static_cast<size_t>(length) : 0);
  update::StoredTrust trust;
  std::vector<std::string> lines;
  std::string error;
  bool chained = update::LoadKeyChain(flow.masterFolder, flow.updateUrl, appName, der, trust, chain,
                                      lines, error);
  LogLines(lines);
  if (!chained) {
    LogLine("[JREDownload] Refusing the key chain: %s\n", error.c_str());
    return ReleaseFile::kRefused;
  }
  std::string url = flow.updateUrl + update::ReleaseFileUrlName(appName);
  LogLine("[JREDownload] Fetching the release file %s\n", url.c_str());
  update::Fetched fetched = update::FetchSmall(url, update::kReleaseFileLimit, "", "");
  if (fetched.status != update::Fetched::Status::kBody) {
    LogLine("[JREDownload] No release file (%s): the version file names the JRE\n",
            fetched.error.c_str());
    return ReleaseFile::kNone;
  }
  std::string signer;
  if (!update::ReadReleaseWithChain(
          {reinterpret_cast<const uint8_t*>(fetched.body.data()), fetched.body.size()}, chain,
          static_cast<int64_t>(time(nullptr)), out, signer, error)) {
    LogLine("[JREDownload] Refusing the release file: %s\n", error.c_str());
    return ReleaseFile::kRefused;
  }
  return ReleaseFile::kVerified;
}

// Downloads the runtime: the one the server's release file names when it
// has one, else the one its version file names, into a new temporary
// folder. Returns the version, or nothing when the installed runtime stays.
std::optional<std::string> DownloadRuntime(FlowState& flow, std::string& tempFolder) {
  LogLine("[JREDownload] Failed to pick up any existing system JRE, will download\n");
  // Nothing downloaded may run unchecked: without a key the archive's
  // signature could not be verified.
  if (!SignatureKey()) {
    LogError("[JREDownload] No public key to verify a downloaded JRE, will not download\n");
    EndProcess(1);
  }
  // A release file binds the runtime to its name, version, length and
  // digest; only a server without one is trusted with the version file.
  update::Release release;
  update::KeyChain chain;
  switch (FetchReleaseFile(flow, release, chain)) {
    case ReleaseFile::kRefused:
      return KeepInstalledRuntime(flow);
    case ReleaseFile::kVerified:
      return DownloadReleaseRuntime(flow, release, chain, tempFolder);
    case ReleaseFile::kNone:
      break;
  }
  // Once a release file has been verified here, a server without one is a
  // server whose release file was taken away (a 404 put in its place, a
  // plain-http path): its version file is not trusted.
  if (update::ReadUpdateState(flow.masterFolder).highestSerial > 0) {
    LogError(
        "[JREDownload] This master folder has had a release file; the version file is not "
        "used without one\n");
    return KeepInstalledRuntime(flow);
  }
  std::string url = VersionFileUrl(flow.updateUrl, flow.jreName);
  std::string path = PathJoin(flow.guFolder, {layout::VersionFileName(flow.jreName)});
  ShowUnlessQuiet(flow);
  LogLine("[JREDownload] Fetching JRE Version from %s\n", url.c_str());
  LogLine("[JREDownload] Saving into %s\n", path.c_str());
  // The version names the archive to fetch and the folder it goes to: it
  // is 1 to 18 digits and nothing else, so a server cannot turn the URL
  // into a query or the folder name into anything but a version. The
  // transfer stops after a few dozen bytes, and the file is made whole
  // under a new name, never through a link planted at its name.
  update::Fetched fetched = update::FetchSmall(url, kVersionFileLimit, "", "");
  if (fetched.status != update::Fetched::Status::kBody) {
    if (!flow.quiet) SplashCleanup();
    LogLine("[JREDownload] %s\n", fetched.error.c_str());
    LogError("[JREDownload] Failed to download JRE version file\n");
    EndProcess(1);
  }
  if (!update::IsVersionFileText(fetched.body)) {
    LogError("[JREDownload] The version file is not a version (1 to 18 digits); refused\n");
    return KeepInstalledRuntime(flow);
  }
  if (!ReplaceFileWhole(path, fetched.body, 0644)) {
    LogError("[JREDownload] Unable to save the version file in %s (%s)\n", path.c_str(),
             strerror(errno));
    EndProcess(1);
  }
  SetProgress(-1);
  LogLine("[JREDownload] JRE version downloaded OK [%s]\n", path.c_str());
  std::string version = ReadVersionFile(path);
  // The version names the archive to fetch and the folder it goes to.
  if (!IsSafePathField(version)) {
    LogError("[JREDownload] The JRE version '%.99s' cannot be part of a path\n", version.c_str());
    EndProcess(1);
  }
  // Without a release file nothing binds the archive to its version: an
  // installed runtime is never replaced in place, nor one installed under
  // a lower version, so a server cannot take the runtime back.
  update::RuntimeDecision decision =
      update::DecideVersionFileRuntime(VersionNumber(version), InstalledRuntimeVersion(flow));
  LogLines(decision.lines);
  if (decision.outcome != update::RuntimeOutcome::kInstall) return KeepInstalledRuntime(flow);

  tempFolder = MakeJreTempFolder();
  std::string archiveName = layout::ArchiveFileName(flow.jreName, version);
  std::string archiveUrl = flow.updateUrl + archiveName;
  SetUnpack200Path(LocateUnpack200(tempFolder));
  ShowUnlessQuiet(flow);
  LogLine("[JREDownload] Extracting JRE archive to %s\n", tempFolder.c_str());
  DownloadOptions options;
  options.partialPath = PreparePartialDownload(PartialDownloadsFolder(flow), archiveName);
  if (!flow.quiet) options.progress = SplashDownloadProgress();
  // No signed length bounds this archive, and its signature is checked only
  // once it has been written: what it may take of the network and of the
  // disk is bounded instead.
  options.maxBytes = flow.versionFileDownloadLimit;
  options.deadline = options.times.DeadlineFor(options.maxBytes);
  ExtractOptions extract = ExtractOptions::Defaults();
  extract.maxUnpackedBytes = flow.versionFileUnpackLimit;
  LogLine("[JREDownload] The archive may have %llu bytes and unpack to %llu bytes\n",
          static_cast<unsigned long long>(options.maxBytes),
          static_cast<unsigned long long>(extract.maxUnpackedBytes));
  Status why;
  if (!DownloadAndExtract(archiveUrl, tempFolder, options, &why, &extract)) {
    LogLine("[JREDownload] Failed to download and extract JRE archive.\n");
    // The installed runtime, when there is one, goes on running; what
    // arrived is removed at once, not when the run ends.
    DeleteFolder(tempFolder);
    tempFolder.clear();
    return KeepInstalledRuntime(flow);
  }
  ReadyDownloadedRuntime(tempFolder);
  return version;
}

// Moves the finished runtime to its ".plugin" name and prepares the bundle.
// The certificate store and the modes are set while the runtime is still
// in its temporary folder: once it has its final names nothing of it
// changes, so a run stopped at any moment leaves either the old runtime or
// the new one with its overrides.
void FinishRuntime(const FlowState& flow, const std::string& tempFolder,
                   const std::string& plainFolder) {
  install::SealRuntime(tempFolder, flow.caCertsOverridePath, true);
  // The Unarchiver's tool gets its mode here too, not under the final name.
  LocateUnpack200(tempFolder);

  std::string jreFolder = plainFolder + layout::kRuntimeBundleSuffix;
  PublishRuntimeFolder(tempFolder, plainFolder, [&flow](const std::string& bundle) {
    // With a runtime installed, no partial download of one is wanted.
    RemovePartialDownloads(PartialDownloadsFolder(flow));
    LogLine("[Extractor] Renamed JRE folder to %s\n", bundle.c_str());
  });
  std::string unpack200 = PathJoin(jreFolder, {"Contents", "Home", "bin", "unpack200"});
  SetUnpack200Path(unpack200);
  LogLine("[Extractor] UP200 path is %s\n", unpack200.c_str());
}

}  // namespace

void ProvisionRuntime(FlowState& flow) {
  const std::string& tailJreVersion = Field(flow.tail.jreVersion);
  std::string tempFolder;
  std::string version;

  if (!tailJreVersion.empty()) {
    LogStart("Extracting Offline JRE");
    LogLine("[Extractor] We want to query the JRE version to enable proxy detection.\n");
    ProbeJREVersionFile(flow.guFolder, flow.updateUrl, flow.jreName);
    tempFolder = MakeJreTempFolder();
    bool appFollows = !Field(flow.tail.appVersion).empty();
    version = tailJreVersion;
    LogLine("[Extractor] Offline installer - no need to download JRE, will extract\n");
    std::string unpack200 = LocateUnpack200(tempFolder);
    SetUnpack200Path(unpack200);
    LogLine("[Extractor] UP200 path is %s\n", unpack200.c_str());
    LogLine("[Extractor] Extracting JRE archive...\n");
    ExtractRequiredEntry(flow, tempFolder, 6);
    LogLine("[Extractor] Extracted JRE %s\n", flow.jreName.c_str());
    if (appFollows) {
      // Before anything runs from it: the dump runs its java, the
      // application's pack200 entries its unpack200.
      MakeRuntimeProgramsExecutable(tempFolder);
      LogLine("[Extractor] Regenerating jsa...\n");
      // The dump takes most of a second on one core; the application that
      // follows in the tail is extracted meanwhile. Its pack200 entries
      // would run this runtime's tool, so they wait for the dump.
      flow.jsaDump = std::make_shared<JsaDump>();
      flow.jsaDump->Start([tempFolder] { install::RegenerateClassData(tempFolder); });
      SetUnpack200Gate([dump = flow.jsaDump] { dump->Wait(); });
    } else {
      install::ReadyRuntime(tempFolder, "[Extractor]");
    }
    LogEnd("Extracting Offline JRE");
  } else {
    LogStart("Setting up online JRE");
    if (!Field(flow.tail.skipSystemJre).empty()) {
      LogLine("[Extractor] Online installer - no stored JRE. Skipping system JRE.\n");
    } else {
      LogLine(
          "[Extractor] Online installer - no stored JRE, will check for compatible system JRE\n");
      Status searched =
          JRESearch(version, flow.autotest, flow.tail.requiredJavaVersion, flow.masterFolder,
                    tempFolder, [&flow](const std::string& component, const std::string& java) {
                      LaunchOutcome tested = LaunchApp({.masterFolder = flow.masterFolder,
                                                        .versionFolder = component,
                                                        .mode = kLaunchCompatibilityTest,
                                                        .javaToTest = java,
                                                        .appArgs = flow.args,
                                                        .updateUrl = Field(flow.tail.updateUrl),
                                                        .altUpdateUrl = flow.dynamicUpdateUrl,
                                                        .program = flow.absoluteProgramPath},
                                                       flow.block);
                      if (!tested.failure.ok()) EndProcess(tested.status);
                      return tested.status;
                    });
      if (!searched.ok()) EndProcess(1);
    }
    if (!version.empty()) {
      TrackTempFolder(tempFolder);
      // The copy may have the bundle layout, whose programs the search's
      // own chmod of bin/ does not reach.
      MakeRuntimeProgramsExecutable(tempFolder);
      LogLine(
          "[Extractor] We are copying the JRE. We want to query the JRE version to enable proxy "
          "detection.\n");
      ProbeJREVersionFile(flow.guFolder, flow.updateUrl, flow.jreName);
    } else if (std::optional<std::string> downloaded = DownloadRuntime(flow, tempFolder)) {
      version = *downloaded;
    } else {
      // The installed runtime stays; its unpack200 serves the application.
      SetUnpack200Path(LocateUnpack200(PathJoin(flow.masterFolder, {*flow.latestJreFolder}) +
                                       layout::kRuntimeBundleSuffix));
      LogEnd("Setting up online JRE");
      return;
    }
    if (version.empty()) {
      LogError("[JREDownload] Failed to detect or download a JRE (no jre version)\n");
      EndProcess(1);
    }
    LogLine("[JREDownload] Finalising setup of new JRE %s\n", version.c_str());
    LogEnd("Setting up online JRE");
  }

  std::string jreFolder = VersionFolderPathText(flow.masterFolder, flow.jreName, version);
  if (flow.jsaDump) {
    flow.pendingRuntimeTemp = tempFolder;
    flow.pendingRuntimeFolder = jreFolder;
    return;
  }
  FinishRuntime(flow, tempFolder, jreFolder);
}

void FinishPendingRuntime(FlowState& flow) {
  if (!flow.jsaDump) return;
  flow.jsaDump->Wait();
  flow.jsaDump.reset();
  SetUnpack200Gate({});
  FinishRuntime(flow, flow.pendingRuntimeTemp, flow.pendingRuntimeFolder);
}

}  // namespace qv::wrapper
