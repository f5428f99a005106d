// Removing what a bundle installed: for one user everything the programs
// made for the application in that user's home, and for an install for all
// users, when the caller is the account that makes it (root), also the
// shared master folder and what each user's starts made in their own home.
//
// What goes, for a user with home H and application NAME:
//   H/Library/Application Support/Quvelta-NAME  the master folder, or the
//       user's own folder of an install for all users: every version folder
//       (applications, components, runtimes and their .plugin bundles), the
//       run logs, launch properties, QVApps, QVAppsSharedConfig, QVClassData,
//       QVRuntimes, the updater's state, release copy and downloads, the
//       set-aside and start-trial records, the install lock, and the
//       temporary folders of interrupted installs;
//   H/Library/Caches/Quvelta-NAME                the class path views;
//   and then, only when they are empty, the folders the programs make for
//   every application: H/Library/Application Support, H/Library/Caches,
//   H/Library and the URL socket folder H/.quvelta-url.
// For all users also /Library/Application Support/Quvelta-NAME, and
// /Library/Application Support and /Library when they are empty.
// Nothing else is touched: another application's folders, a folder whose
// name only begins with this one's, anything in a folder that is not empty.
//
// A tree is removed only when every folder on the way to it from the home
// (or from "/") is a real folder, not a symbolic link, owned by the user
// or by root; links below it are removed, never followed. An install or
// update that holds the master folder's install lock is waited for no
// longer than `lockWait`; the uninstall then removes nothing of that
// folder and says so.
//
// Runs on the calling thread; reports each line through `say` (nothing
// goes to a run log, which would be one more file left behind).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/status.h"

namespace qv {

struct UninstallUser {
  std::string home;  // from the user database
  unsigned uid = 0;
};

struct UninstallOptions {
  std::string appName;
  // The users whose homes are cleared: the caller alone, or every user of
  // the user database for an uninstall for all users.
  std::vector<UninstallUser> users;
  // Whether the shared master folder below "/Library/Application Support"
  // goes too (for all users, by root only).
  bool allUsers = false;
  // The root of the shared folders ("" for "/"; tests give their own).
  std::string systemRoot;
  std::chrono::milliseconds lockWait{2000};
  std::function<void(const std::string&)> say;
};

// The options for the running process: this user alone, or, for root and
// an install for all users (`installType` "perm_all"), every user the user
// database names and the shared folder. Any other user uninstalling an
// install for all users clears only what the starts made in their own home:
// the shared folder is root's.
UninstallOptions UninstallOptionsForThisProcess(const std::string& appName,
                                                const std::string& installType);

// Removes what is listed above. Ok when nothing of it is left (also when
// nothing was installed); otherwise a Status naming what stayed and why,
// after everything else was removed.
Status Uninstall(const UninstallOptions& options);

}  // namespace qv
