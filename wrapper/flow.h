// The wrapper's install-and-launch flow, split into its stages. Private to
// wrapper/: main starts the worker, the worker calls ExtractorMain, and each
// stage hands the shared FlowState to the next.
//
// Everything here runs on the worker thread. No stage returns to main: every
// path ends the process through EndProcess, in a stage or in a callee.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/tail.h"
#include "launch/launch_properties.h"
#include "launch/start_trial.h"
#include "stream/ring_buffer.h"
#include "update/updater.h"

namespace qv::wrapper {

// A runtime's class-data dump running beside the rest of an offline
// install. Started on the worker once the runtime has been extracted and
// verified; waited for before that runtime's folder gets its final name and
// before any tool of that runtime runs. Wait may be called from any thread
// and returns at once when nothing runs.
class JsaDump {
 public:
  JsaDump() = default;
  JsaDump(const JsaDump&) = delete;
  JsaDump& operator=(const JsaDump&) = delete;
  ~JsaDump() { Wait(); }

  void Start(std::function<void()> dump) { thread_ = std::thread(std::move(dump)); }
  void Wait() {
    std::lock_guard lock(mutex_);  // guards thread_ against a second joiner
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::thread thread_;
};

// What the flow learned in its first stage and what the later stages made.
struct FlowState {
  // As the worker received them.
  std::string programPath;
  std::vector<std::string> args;  // without the program path
  bool prepareOnly = false;

  std::string absoluteProgramPath;
  std::string executableDirectory;

  PropertyBlock block;  // dynamic properties, then static ones

  std::optional<std::string> dynamicUpdateUrl;
  // The bounds of a runtime archive that only an old server's version file
  // names, so that no signed length bounds it: the bytes downloaded and
  // the bytes of files it may unpack to. Dynamic properties
  // version_file_download_limit_mb and version_file_unpack_limit_mb.
  uint64_t versionFileDownloadLimit = uint64_t{256} << 20;
  uint64_t versionFileUnpackLimit = uint64_t{768} << 20;
  bool autotest = false;
  bool silent = false;
  std::optional<std::vector<uint8_t>> dynamicSplashImage;
  std::string jreName;

  TailFields tail;        // as read; absent fields stay absent
  std::string updateUrl;  // chosen, with the final "/" once known
  bool hasGU = false;
  std::string sharedDir;
  std::string masterFolder;
  // Where this run writes its own files: the master folder, or, for an
  // install for all users started by an ordinary user, that user's own
  // master folder (OwnFolder). Versions are only ever read from, and
  // installed into, the master folder.
  std::string ownFolder;
  std::shared_ptr<RingBuffer> tailStream;
  TailPlace tailPlace;  // where the stream's bytes are, for checking its entries

  // Install decision and the folders it names.
  std::optional<std::string> latestGuFolder;
  std::optional<std::string> latestJreFolder;
  bool latestJreValid = false;  // it has its java and class library
  std::string guFolder;
  std::string guTempFolder;
  std::string appFolder;
  std::string appTempFolder;
  std::string caCertsOverridePath;
  std::string nativeSplashPath;
  bool quiet = false;  // silent or prepare-only: the splash is never shown

  // How the application's starts are judged (dynamic properties).
  StartTrialOptions startTrial;

  // A runtime extracted into `pendingRuntimeTemp` whose dump still runs:
  // it is given its final folder by FinishPendingRuntime.
  std::shared_ptr<JsaDump> jsaDump;
  std::string pendingRuntimeTemp;
  std::string pendingRuntimeFolder;
};

// Whether this run starts what others installed for all users: it may
// write only below its own folder and installs nothing.
inline bool StartsSharedInstall(const FlowState& flow) {
  return flow.ownFolder != flow.masterFolder;
}

// A tail field, with an absent field read as the empty string.
inline const std::string& Field(const std::optional<std::string>& field) {
  static const std::string kEmpty;
  return field ? *field : kEmpty;
}

// Decimal text read like strtoll: leading blanks, optional sign, digits up
// to the first other character; no digits gives 0.
int64_t VersionNumber(std::string_view text);

// "<base>/Quvelta-<name>-<version>-complete" with the version exactly as
// given: runtime versions are texts ("00000000000" for a copied system
// runtime) and keep their spelling in the folder name.
std::string VersionFolderPathText(std::string_view base, std::string_view name,
                                  std::string_view version);

// --- Stages ------------------------------------------------------------------

// Reads the params file and the tail, sets up the properties, the key, the
// master folder and the run log, then runs the rest of the flow.
[[noreturn]] void ExtractorMain(const std::string& programPath,
                                const std::vector<std::string>& args, bool prepareOnly);

// What is installed and what the tail carries decide between "just run" and
// "install"; installing extracts the tail's component and shows the splash.
[[noreturn]] void RunInstallDecision(FlowState& flow);

// Provides a fresh private runtime: from the tail, a system copy or a
// download; returns once it is in its final folder, except for a tail
// runtime followed by an application: its class-data dump then runs on
// while the application is extracted, and FinishPendingRuntime gives it
// its folder.
void ProvisionRuntime(FlowState& flow);

// Waits for the dump ProvisionRuntime left running, if any, and moves that
// runtime to its final folder; does nothing otherwise.
void FinishPendingRuntime(FlowState& flow);

// Extracts the application the tail carries and hands over.
[[noreturn]] void InstallApplicationAndHandOver(FlowState& flow);

// Closes the tail and starts the newest component through LaunchApp (or, for
// a prepare-only run, starts nothing, and ends with status 0); ends the
// process with the application's own exit status, or 1 when the launch
// started nothing.
[[noreturn]] void HandOver(FlowState& flow, const std::string& latestGuFolder);

// The updater's settings for this start's bundle (no start to wait for),
// and the program that runs as the updater.
update::UpdaterSettings UpdaterSettingsOf(const FlowState& flow);
std::string UpdaterProgram(const FlowState& flow);

// When the release the updater last verified makes the version this start
// would run a critical update's (update/critical_update.h), installs the
// new version first, with the splash's bar following its download, and
// finds the folders again; without a network it logs and tells the user
// that the installed version runs. Does nothing otherwise.
void InstallCriticalUpdateFirst(FlowState& flow);

// --- The decision table ------------------------------------------------------

enum class InstallOutcome { kInstall, kJustRun };

struct InstalledState {
  std::optional<std::string> latestGuFolder;
  std::optional<std::string> latestJreFolder;
  bool jreValid = false;
};

struct InstallDecision {
  int row = 0;  // 1 to 9, the first situation that applied
  InstallOutcome outcome = InstallOutcome::kInstall;
  std::vector<std::string> lines;  // log lines in order, each ending in "\n"
};

// The install decision for what is installed and what the tail carries.
// `latestApp` is asked only when the decision needs the newest installed
// application (an offline wrapper whose component is not newer), so that its
// lookup is logged only then.
InstallDecision DecideInstall(const InstalledState& installed, std::string_view guVersion,
                              std::string_view appVersion, bool hasGU,
                              const std::function<std::optional<std::string>()>& latestApp);

}  // namespace qv::wrapper
