#include "launcher/launcher_revert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "common/helpers.h"
#include "common/layout.h"
#include "common/log.h"
#include "common/set_aside.h"

namespace qv {

namespace {

std::string Absolute(const std::string& entry) {
  if (entry.empty() || entry[0] == '/') return entry;
  std::string cwd(4096, '\0');
  if (!getcwd(cwd.data(), cwd.size())) return entry;
  cwd.resize(cwd.find('\0'));
  return PathJoin(cwd, {entry});
}

// The entry name of the version folder of `appName` that `path` lies below
// in `masterFolder`, and the rest of the path after it; nothing otherwise.
std::optional<std::pair<std::string, std::string>> SplitAtVersionFolder(
    const std::string& path, const std::string& masterFolder, const std::string& appName) {
  const std::string prefix = masterFolder + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  size_t end = path.find('/', prefix.size());
  std::string folder = path.substr(prefix.size(), end - prefix.size());
  if (!layout::IsVersionFolderOf(folder, appName)) return std::nullopt;
  return std::make_pair(folder, end == std::string::npos ? "" : path.substr(end));
}

}  // namespace

std::vector<std::string> ClassPathToStart(const std::vector<std::string>& classPath,
                                          const std::string& masterFolder,
                                          const std::string& appName, const StartWatch& watch) {
  std::vector<std::string> entries;
  std::optional<std::optional<std::string>> startable;  // looked up once, when needed
  for (const std::string& entry : classPath) {
    std::string path = Absolute(entry);
    auto split = SplitAtVersionFolder(path, masterFolder, appName);
    if (!split || !watch.NotToStart(layout::FolderVersion(split->first))) {
      entries.push_back(entry);
      continue;
    }
    if (!startable) startable = PickStartableFolder(masterFolder, appName);
    std::string moved =
        *startable ? PathJoin(masterFolder, {**startable}) + split->second : std::string();
    struct stat st {};
    if (moved.empty() || stat(moved.c_str(), &st) != 0) {
      LogLine("[Revert] %s lies in %s, which is not to start, and no version that may start "
              "has it\n",
              entry.c_str(), split->first.c_str());
      entries.push_back(entry);
      continue;
    }
    LogLine("[Revert] %s lies in %s, which is not to start: starting %s\n", entry.c_str(),
            split->first.c_str(), moved.c_str());
    entries.push_back(moved);
  }
  return entries;
}

std::string VersionFolderOfClassPath(const std::vector<std::string>& classPath,
                                     const std::string& masterFolder, const std::string& appName) {
  if (classPath.empty()) return "";
  auto split = SplitAtVersionFolder(Absolute(classPath[0]), masterFolder, appName);
  return split ? PathJoin(masterFolder, {split->first}) : "";
}

}  // namespace qv
