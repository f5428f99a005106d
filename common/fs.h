// File-system operations and the on-disk layout of version folders.
//
// Every installed component lives in its own version folder inside the
// application's master folder, "Quvelta-<name>-<version>-complete"; new
// versions are extracted into a temporary folder and renamed at the end.
// These run on the wrapper's worker thread or the launcher's main thread;
// failures are reported only through results and log lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/layout.h"
// The trust rules of folders and files that PickFolder and every reader
// of a master folder follow.
#include "common/trusted_fs.h"

namespace qv {

// The shared directory for an install type: "/Library/Application Support"
// for "perm_all", else the real user's home (from the user database) with
// "/Library/Application Support" appended, created when missing. "" when
// the home cannot be found (logged; the programs then end with status 1).
std::string SharedDir(std::string_view installType);

// sharedDir joined with layout::MasterFolderName(appName).
std::string MasterFolder(std::string_view sharedDir, std::string_view appName);

// The shared directory of an install for all users.
inline constexpr char kAllUsersDir[] = "/Library/Application Support";

// Whether this process runs as the account that installs and updates for
// all users (root): only it may change what every user runs.
bool IsElevatedAccount();

// Where a run keeps what it writes for itself (run log, launch properties,
// last successful options, shared config, its copy of java, class data):
// the master folder, except for an install for all users ("perm_all")
// started by any other account. That start may change nothing that other
// users run, so its own files go to the user's own master folder,
// ~/Library/Application Support/Quvelta-<appName> (its parents created as
// SharedDir does; the folder itself is not; "" when the home cannot be
// found, as there), while the installed versions
// are still read from the shared master folder only.
std::string OwnFolder(std::string_view installType, std::string_view appName,
                      const std::string& masterFolder);

// 0 when the folder exists (its mode untouched) or was created with mode
// 755, whatever the file-creation mask; -1 when it could not be created.
// Nothing the system makes is writable by group or others: what runs from
// these folders must be changeable only by their owner.
int EnsureFolder(const std::string& path);

// chmod -R 755, chmod -R a+x and chmod 755, by direct calls; each logs the
// command line it stands for. Symbolic links are not followed in the tree
// walks. Results are not checked.
void ChModTree755(const std::string& path);
void ChModTreeExec(const std::string& path);
void ChMod755(const std::string& path);

// Makes `path` owner-only (0700) when it is a folder (not a link) of this
// process's user that others may enter: for folders that hold only this
// user's state (a master folder of the user's own, its logs/), which name
// arguments and URLs that another local user must not read. Anything else
// is left alone.
void MakeOwnerOnly(const std::string& path);

// Empties a folder recursively, never following a symbolic link (links are
// removed as links). 1 when the folder cannot be opened, else 0, also when
// single entries could not be removed. The folder itself stays.
int DeleteFolder(const std::string& path);

// Copies the contents of `source` into the existing folder `target`,
// following symbolic links. 0 on success, 1 on the first failure.
int CopyFolder(const std::string& source, const std::string& target);

// Copies one file; failures are only logged.
void CopyFile(const std::string& source, const std::string& target);

// Gives the finished folder `from` the name `to`. Everything on its file
// system is flushed to disk first and the parent folder after the rename,
// so the new name never leads to files a loss of power could empty. An
// existing `to` (folder, file or link) is swapped with `from` in one step
// and then removed, so at no moment is `to` missing or partly filled.
// Retries 10 rounds (with the platform's move when `to` is free). 0 on
// success; 1, logged, when the flush or every rename failed, leaving `to`
// as it was and `from` in place.
int RenameFolder(const std::string& from, const std::string& to);

// The entry name of the newest "<prefix>-<name>-<version>-..." entry in
// `folder`, or std::nullopt. ".plugin" entries are skipped; the first listed
// wins among equal versions. Only folders that UntrustedFolderReason
// accepts count, and their ".plugin" bundle when there is one; others are
// logged with "[PickFolder] Refusing <entry>: <reason>" and skipped. A
// master folder that is itself refused gives std::nullopt. Versions in
// `skip` are passed over, logged with "[PickFolder] Skipping <entry>: it is
// set aside" (common/set_aside.h).
std::optional<std::string> PickFolder(const std::string& folder, std::string_view name,
                                      std::span<const int64_t> skip = {});

// The version of a version folder's entry name (common/layout.h).
using layout::FolderVersion;

// base joined with layout::VersionFolderName(name, version).
std::string VersionFolderPath(std::string_view base, std::string_view name, long version);

// base joined with layout::TempFolderName for the unix seconds, the entries
// in base and six random letters or digits: a name for a temporary folder that no
// other run is likely to choose, even in the same second. Nothing is made.
std::string TempFolderPath(std::string_view base);

// Makes a new temporary folder in base, named as TempFolderPath says, with
// mode 755. The folder is created exclusively: a name another run took
// meanwhile is never shared, a new one is drawn instead. Its path, or
// std::nullopt with errno set when no folder could be made.
std::optional<std::string> MakeTempFolder(std::string_view base);

// base joined with "QVLaunchProperties-<millis>-<entries in base>".
inline constexpr char kLaunchPropertiesPrefix[] = "QVLaunchProperties-";
std::string LaunchPropertiesPath(std::string_view base);

// The real user's home folder from the user database, or std::nullopt.
std::optional<std::string> UserHome();

}  // namespace qv
