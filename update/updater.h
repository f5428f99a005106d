// The updater: at every start of a bundle with an update server, a detached
// process of the wrapper's own program checks the server's release file and
// installs what it names that is newer, while the installed version starts
// without waiting for it. The next start runs the newest installed version.
//
// Each archive is fetched into its own new file and stopped at the length
// the release file names, and checked against its mixed digest, while the
// application runs. Once the start that launched the updater has handed
// over to the application's version folder (LetUpdaterInstall), or has
// ended, the updater takes the master folder's install lock (so a second start's
// updater, or an install, waits and then finds the update done), decides
// again, and extracts each archive (which checks its signature) into a
// QuveltaTemp- folder that gets its final name only when whole, flushed to
// disk first. An update that is cut leaves the temporary folder, which the
// next install removes, and is done again by a later start.
//
// Everything runs on the calling thread of the updater process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "common/install_fs.h"

namespace qv::update {

// The first argument that makes the wrapper's program the updater.
inline constexpr char kUpdaterSwitch[] = "--quvelta-update";

// The default of UpdaterSettings::checkJitter.
inline constexpr int kUpdateCheckJitterMs = 5000;

// The verified release file last acted on, kept in the master folder for a
// 304 answer and for the start's look at a critical update.
inline constexpr const char* kCachedReleaseFile = "QVRelease.txt";
// Where archives arrive before they are checked, each as "<file>.<pid>" of
// the updater fetching it; owner only.
inline constexpr const char* kUpdatesFolder = "QuveltaUpdates";

struct UpdaterSettings {
  std::string masterFolder;
  std::string appName;
  std::string updateUrl;     // with its final "/"
  std::string publicKeyHex;  // the tail's Signature Public Key
  std::string runtimeName;   // the bundle's runtime (its jre name)
  // The start that launched the updater: what it fetched is installed once
  // that process has handed over to the application or has ended, so the
  // version it picks is never changed under it. 0: install at once.
  long startPid = 0;
  // In the updater: the read end of a pipe whose other end the start holds
  // until it has handed over (a hang-up says so); -1 when there is none.
  int handOverFd = -1;

  // Not passed as an argument: how long the install waits for another
  // run's (the process default unless a test sets it).
  InstallLockOptions lock;
  // Not passed as an argument either: the longest random wait before the
  // check of an updater that a start left running in the background, so
  // that the starts of many machines in one second (a published release, a
  // morning's logins) reach the server spread over this time. An updater
  // that a start waits for (startPid 0) checks at once.
  std::chrono::milliseconds checkJitter{kUpdateCheckJitterMs};
};

// Whether a bundle with this update URL checks for updates.
bool HasUpdateServer(const std::string& updateUrl);

// Starts `program` as the updater (kUpdaterSwitch and the settings as its
// arguments) in a session of its own, with standard input and output on
// /dev/null, and does not wait for it. False, with `error` set, when it
// cannot be started; `started`, when given, gets its process id (a child of
// this process, which may wait for it).
bool StartUpdaterProcess(const std::string& program, const UpdaterSettings& settings,
                         std::string& error, pid_t* started = nullptr);

// Tells the updater that StartUpdaterProcess started that this start has
// handed over to the application: from now on it may install. The start's
// end tells it too. Does nothing when no updater was started.
void LetUpdaterInstall();

// The updater's arguments after kUpdaterSwitch, as StartUpdaterProcess
// passes them; false when they are not seven.
bool ReadUpdaterArguments(int argc, char** argv, UpdaterSettings& settings);

// The updater process: logs into the master folder's logs/Updater.log, and
// returns 0 when the check ended without a refusal (nothing new, or what
// was new installed), 1 when the release or an archive was refused or
// could not be had.
int RunUpdater(const UpdaterSettings& settings);

}  // namespace qv::update
