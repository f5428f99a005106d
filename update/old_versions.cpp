#include "update/old_versions.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/log.h"

namespace qv::update {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool Below(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

std::string Link(const std::string& path) {
  std::string target(4096, '\0');
  ssize_t n = readlink(path.c_str(), target.data(), target.size());
  return n > 0 ? target.substr(0, static_cast<size_t>(n)) : "";
}

bool ProcessUses(const std::string& proc, const std::string& folder) {
  if (Below(Link(proc + "/cwd"), folder)) return true;
  if (DirPtr fds{opendir((proc + "/fd").c_str())}) {
    while (dirent* e = readdir(fds.get())) {
      if (e->d_name[0] != '.' && Below(Link(proc + "/fd/" + e->d_name), folder)) return true;
    }
  }
  std::ifstream maps(proc + "/maps");
  for (std::string line; std::getline(maps, line);) {
    size_t slash = line.find('/');
    if (slash != std::string::npos && Below(line.substr(slash), folder)) return true;
  }
  std::ifstream cmdline(proc + "/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  return args.find(folder + "/") != std::string::npos;
}

}  // namespace

bool FolderInUse(const std::string& folder) {
  DirPtr proc{opendir("/proc")};
  if (!proc) return true;  // cannot tell: keep it
  while (dirent* e = readdir(proc.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (ProcessUses(std::string("/proc/") + e->d_name, folder)) return true;
  }
  return false;
}

int RemoveOldVersions(const std::string& master, const std::string& name, size_t keep) {
  std::string prefix = "Quvelta-" + name + "-";
  std::vector<std::pair<long, std::string>> versions;
  if (DirPtr dir{opendir(master.c_str())}) {
    while (dirent* e = readdir(dir.get())) {
      std::string entry = e->d_name;
      if (entry.rfind(prefix, 0) != 0 || entry.size() < 9 ||
          entry.compare(entry.size() - 9, 9, "-complete") != 0) {
        continue;
      }
      // Only the component's own folders: another component's name may
      // begin with this one's.
      std::string version = entry.substr(prefix.size(), entry.size() - 9 - prefix.size());
      if (version.empty() || version.find_first_not_of("0123456789") != std::string::npos) continue;
      versions.emplace_back(FolderVersion(entry), PathJoin(master, {entry}));
    }
  }
  std::sort(versions.begin(), versions.end(), std::greater<>());
  int removed = 0;
  for (size_t i = keep; i < versions.size(); ++i) {
    const std::string& folder = versions[i].second;
    if (FolderInUse(folder)) {
      LogLine("[Update] Keeping %s: a running process uses it\n", folder.c_str());
      continue;
    }
    std::string temp = TempFolderPath(master);
    if (rename(folder.c_str(), temp.c_str()) != 0) continue;
    RemoveTree(temp);
    LogLine("[Update] Removed the old version %s\n", folder.c_str());
    ++removed;
  }
  return removed;
}

}  // namespace qv::update
