// The names of what an install leaves in a master folder and what an update
// server offers, built and read here only:
//
//   Quvelta-<app>                          the master folder
//   Quvelta-<name>-<version>-complete      a version folder, the only name a run picks
//   Quvelta-<name>-<version>-complete.plugin   a runtime's bundle beside its version folder
//   QuveltaTemp-<seconds>-<entries>-<random>-app   a folder being filled
//   Quvelta-<name>-<version>-archive.p2.l2 a component's archive on the server
//   Quvelta-<name>-version.txt             the version file that names it
//
// "Quvelta" is also the component's own name, and "http://0.0.254.254" the
// update URL of a bundle without an update server. Everything here is pure:
// no file system, no log.
#pragma once

#include <string>
#include <string_view>

namespace qv::layout {

// The component every bundle starts first installs under this name.
inline constexpr char kComponentName[] = "Quvelta";
// The LZMA tool the component carries, at the top of its folder.
inline constexpr char kLzmaToolName[] = "lzma64";
// The update URL the packaging side writes when there is no update server.
inline constexpr char kNoUpdateServerUrl[] = "http://0.0.254.254";
// What begins the name of every folder an install is still filling.
inline constexpr char kTempPrefix[] = "QuveltaTemp-";
// What a runtime's bundle adds to its version folder's name.
inline constexpr char kRuntimeBundleSuffix[] = ".plugin";

// "Quvelta-<appName>".
std::string MasterFolderName(std::string_view appName);

// "Quvelta-<name>-<version>-complete". The version is kept as it is spelled:
// runtime versions are texts ("00000000000" for a copied system runtime).
std::string VersionFolderName(std::string_view name, std::string_view version);
std::string VersionFolderName(std::string_view name, long version);

// "Quvelta-<name>-<version>-archive.p2.l2".
std::string ArchiveFileName(std::string_view name, std::string_view version);

// "Quvelta-<name>-version.txt".
std::string VersionFileName(std::string_view name);
// Whether `file` is VersionFileName of some name.
bool IsVersionFileName(std::string_view file);

// "Quvelta-<appName>-splash.png", the application's own splash image.
std::string SplashFileName(std::string_view appName);

// "QuveltaTemp-<seconds>-<entries>-<random>-app".
std::string TempFolderName(long long seconds, long entries, std::string_view random);

// Whether `entry` is a folder an install was filling (kTempPrefix).
bool IsTempFolderName(std::string_view entry);

// Whether `url` is the update URL of a bundle without an update server.
bool IsNoUpdateServerUrl(std::string_view url);

// The name field of an entry "<prefix>-<name>-<version>-...": the text
// between its first and second "-"; empty when either is missing.
std::string_view FolderNameField(std::string_view entry);

// The version field (between the second and third "-") read like strtol,
// or -1 when either dash is missing.
long FolderVersion(std::string_view entry);

// Whether `entry` is exactly a version folder of component `name`:
// "Quvelta-<name>-<digits>-complete", so that another component whose name
// begins with this one's never counts.
bool IsVersionFolderOf(std::string_view entry, std::string_view name);

}  // namespace qv::layout
