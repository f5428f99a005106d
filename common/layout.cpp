/*
 * Builds and recognises the dash-separated names used in a master folder and on an update server.
 * The builders join fixed parts around the caller's text without checking it. FolderNameField and
 * FolderVersion only count dashes and accept any prefix, whereas IsVersionFolderOf checks the
 * whole name.
 */
#include "common/layout.h"

#include <cstdlib>

namespace qv::layout {

namespace {

constexpr std::string_view kPrefix = "Quvelta-";
constexpr std::string_view kCompleteSuffix = "-complete";

}  // namespace

std::string MasterFolderName(std::string_view appName) {
  std::string name(kPrefix);
  name.append(appName);
  return name;
}

std::string VersionFolderName(std::string_view name, std::string_view version) {
  std::string entry(kPrefix);
  entry.append(name).append("-").append(version).append(kCompleteSuffix);
  return entry;
}

// Adds no leading zeros; a version spelled with them needs the text overload.
std::string VersionFolderName(std::string_view name, long version) {
  return VersionFolderName(name, std::to_string(version));
}

std::string ArchiveFileName(std::string_view name, std::string_view version) {
  std::string file(kPrefix);
  file.append(name).append("-").append(version).append("-archive.p2.l2");
  return file;
}

std::string VersionFileName(std::string_view name) {
  std::string file(kPrefix);
  file.append(name).append("-version.txt");
  return file;
}

bool IsVersionFileName(std::string_view file) {
  constexpr std::string_view kSuffix = "-version.txt";
  std::string_view prefix(kPrefix);
  // The name between must have at least one character: 8 + 12 fixed ones make 21 the shortest
  // match. The size test comes first so that the subtraction below cannot wrap.
  return file.size() > prefix.size() + kSuffix.size() && file.substr(0, prefix.size()) == prefix &&
         file.substr(file.size() - kSuffix.size()) == kSuffix;
}

std::string SplashFileName(std::string_view appName) {
  std::string file(kPrefix);
  file.append(appName).append("-splash.png");
  return file;
}

std::string TempFolderName(long long seconds, long entries, std::string_view random) {
  std::string entry(kTempPrefix);
  entry += std::to_string(seconds) + "-" + std::to_string(entries) + "-";
  entry.append(random).append("-app");
  return entry;
}

// RemoveLeftoverTempFolders deletes whatever this accepts, so loosening it deletes more.
bool IsTempFolderName(std::string_view entry) {
  return entry.starts_with(kTempPrefix);
}

bool IsNoUpdateServerUrl(std::string_view url) {
  return url.starts_with(kNoUpdateServerUrl);
}

std::string_view FolderNameField(std::string_view entry) {
  size_t first = entry.find('-');
  if (first == std::string_view::npos) return {};
  size_t second = entry.find('-', first + 1);
  if (second == std::string_view::npos) return {};
  // For "Quvelta-app-12-complete" the dashes are at 7 and 11, giving "app". The view points into
  // `entry` and must not outlive its text.
  return entry.substr(first + 1, second - first - 1);
}

long FolderVersion(std::string_view entry) {
  size_t first = entry.find('-');
  if (first == std::string_view::npos) return -1;
  size_t second = entry.find('-', first + 1);
  if (second == std::string_view::npos) return -1;
  size_t third = entry.find('-', second + 1);
  if (third == std::string_view::npos) return -1;
  // strtol needs a terminated string, hence the copy. "00000000000" reads as 0, as does a field
  // without leading digits.
  std::string field(entry.substr(second + 1, third - second - 1));
  return strtol(field.c_str(), nullptr, 10);
}

bool IsVersionFolderOf(std::string_view entry, std::string_view name) {
  std::string prefix(kPrefix);
  prefix.append(name).append("-");
  if (!entry.starts_with(prefix) || !entry.ends_with(kCompleteSuffix)) return false;
  // In "Quvelta-app-complete" prefix and suffix share a dash: 20 characters against 12 + 9.
  // Without this test the length below would wrap.
  if (entry.size() < prefix.size() + kCompleteSuffix.size()) return false;
  std::string_view version =
      entry.substr(prefix.size(), entry.size() - kCompleteSuffix.size() - prefix.size());
  return !version.empty() && version.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace qv::layout
