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

#include <string>

#include "common/install_fs.h"

namespace qv::update {

// The first argument that makes the wrapper's program the updater.
inline constexpr char kUpdaterSwitch[] = "--quvelta-update";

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
};

// Whether a bundle with this update URL checks for updates.
bool HasUpdateServer(const std::string& updateUrl);

// Starts `program` as the updater (kUpdaterSwitch and the settings as its
// arguments) in a session of its own, with standard input and output on
// /dev/null, and does not wait for it. False, with `error` set, when it
// cannot be started.
bool StartUpdaterProcess(const std::string& program, const UpdaterSettings& settings,
                         std::string& error);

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
