#include "update/old_versions.h"
#include "common/layout.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/log.h"
#include "runtime/app_class_data.h"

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

// Whether `path` names, here, the file `inode` on `device`.
bool SameFileHere(const std::string& path, dev_t device, ino_t inode) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// Whether a path that the process of `proc` sees below `folder` is the
// file of that name here. A process of another mount namespace may see
// other files under the same path (another sandbox's home); one of this
// namespace always counts.
class ProcessView {
 public:
  explicit ProcessView(const std::string& proc)
      : own_(Link(proc + "/ns/mnt").empty() ||
             Link(proc + "/ns/mnt") == Link("/proc/self/ns/mnt")) {}

  // `link`: a /proc link of the process (its working folder, a descriptor).
  bool LinkBelow(const std::string& link, const std::string& folder) const {
    std::string target = Link(link);
    if (!Below(target, folder)) return false;
    struct stat st {};
    return own_ || (stat(link.c_str(), &st) == 0 && SameFileHere(target, st.st_dev, st.st_ino));
  }

  // `line`: a line of its /proc maps, "start-end perms offset major:minor
  // inode path".
  bool MapBelow(const std::string& line, const std::string& folder) const {
    size_t slash = line.find('/');
    if (slash == std::string::npos || !Below(line.substr(slash), folder)) return false;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    return own_ || sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) != 3 ||
           SameFileHere(line.substr(slash), makedev(major, minor), static_cast<ino_t>(inode));
  }

 private:
  bool own_;
};

bool ProcessUses(const std::string& proc, const std::string& folder) {
  ProcessView view(proc);
  if (view.LinkBelow(proc + "/cwd", folder)) return true;
  if (DirPtr fds{opendir((proc + "/fd").c_str())}) {
    while (dirent* e = readdir(fds.get())) {
      if (e->d_name[0] != '.' && view.LinkBelow(proc + "/fd/" + e->d_name, folder)) return true;
    }
  }
  std::ifstream maps(proc + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (view.MapBelow(line, folder)) return true;
  }
  // A command line is only text: anyone may name the folder on one (and
  // another sandbox's process names its own folder of the same path), so
  // it pins nothing. A JVM started on the folder's class path holds its
  // jars open, which counts.
  return false;
}

}  // namespace

bool FolderInUse(const std::string& folder) {
  DirPtr proc{opendir("/proc")};
  if (!proc) return true;  // cannot tell: keep it
  while (dirent* e = readdir(proc.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    try {
      if (ProcessUses(std::string("/proc/") + e->d_name, folder)) return true;
    } catch (const std::ios_base::failure&) {
      // The process ended while its files were read (they then fail with
      // ESRCH, which the stream throws): it uses nothing any more.
    }
  }
  return false;
}

namespace {

// The component's version folders of `master`, newest first.
std::vector<std::pair<long, std::string>> VersionFolders(const std::string& master,
                                                         const std::string& name) {
  std::vector<std::pair<long, std::string>> versions;
  if (DirPtr dir{opendir(master.c_str())}) {
    while (dirent* e = readdir(dir.get())) {
      std::string entry = e->d_name;
      // Only the component's own folders: another component's name may
      // begin with this one's.
      if (!layout::IsVersionFolderOf(entry, name)) continue;
      versions.emplace_back(layout::FolderVersion(entry), PathJoin(master, {entry}));
    }
  }
  std::sort(versions.begin(), versions.end(), std::greater<>());
  return versions;
}

}  // namespace

namespace {

constexpr char kRetiredPrefix[] = "QuveltaRetired-";

// A version folder set aside: "<master>/QuveltaRetired-<seconds>/<entry>",
// under the entry it had, so that its class path view is still found.
struct Retired {
  int64_t since = 0;
  std::string folder;  // QuveltaRetired-<seconds>
  std::string entry;
  std::string path;
};

std::vector<Retired> RetiredFolders(const std::string& master, const std::string& name) {
  std::vector<Retired> retired;
  DirPtr dir{opendir(master.c_str())};
  if (!dir) return retired;
  while (dirent* e = readdir(dir.get())) {
    std::string_view seconds = e->d_name;
    if (seconds.substr(0, sizeof kRetiredPrefix - 1) != kRetiredPrefix) continue;
    seconds.remove_prefix(sizeof kRetiredPrefix - 1);
    if (seconds.empty() || seconds.size() > 18 ||
        seconds.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    std::string folder = PathJoin(master, {e->d_name});
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (DirPtr inside{opendir(folder.c_str())}) {
      while (dirent* v = readdir(inside.get())) {
        if (!layout::IsVersionFolderOf(v->d_name, name)) continue;
        retired.push_back(
            {std::stoll(std::string(seconds)), folder, v->d_name, PathJoin(folder, {v->d_name})});
      }
    }
  }
  return retired;
}

// Renames `folder` to a QuveltaTemp- name and removes it there, with its
// view; false when it cannot be renamed (it stays).
bool RemoveFolder(const std::string& master, const std::string& folder, const std::string& view) {
  std::string temp = TempFolderPath(master);
  if (rename(folder.c_str(), temp.c_str()) != 0) return false;
  RemoveTree(temp);
  if (!view.empty()) RemoveTree(view);
  return true;
}

bool InUse(const std::string& folder, const std::string& view) {
  return FolderInUse(folder) || (!view.empty() && FolderInUse(view));
}

}  // namespace

bool HasOldVersions(const std::string& master, const std::string& name, size_t keep) {
  return VersionFolders(master, name).size() > keep || !RetiredFolders(master, name).empty();
}

int RemoveOldVersions(const std::string& master, const std::string& name,
                      const std::string& viewFolder, size_t keep, long wayBack, int64_t now) {
  if (now < 0) now = static_cast<int64_t>(time(nullptr));
  int removed = 0;
  for (const Retired& r : RetiredFolders(master, name)) {
    std::string view = ClassPathViewOf(viewFolder, r.folder, r.entry);
    bool expired = now - r.since >= kRetiredSeconds;
    if (!expired && InUse(r.path, view)) continue;
    if (!RemoveFolder(master, r.path, view)) continue;
    rmdir(r.folder.c_str());  // once nothing else set aside in that second is left
    LogLine("[Update] Removed the old version %s (set aside as %s)%s\n",
            PathJoin(master, {r.entry}).c_str(), r.path.c_str(),
            expired ? ", a week after it was set aside" : "");
    ++removed;
  }
  std::vector<std::pair<long, std::string>> versions = VersionFolders(master, name);
  for (size_t i = keep; i < versions.size(); ++i) {
    const std::string& folder = versions[i].second;
    if (versions[i].first == wayBack) {
      LogLine("[Update] Keeping %s: it is the way back while a newer version is on trial\n",
              folder.c_str());
      continue;
    }
    std::string entry = folder.substr(master.size() + 1);
    // An application started in-process maps its jars from the version
    // folder's class path view (runtime/app_class_data.h), which holds the
    // same files.
    std::string view = ClassPathViewOf(viewFolder, master, entry);
    std::string bundle = folder + layout::kRuntimeBundleSuffix;
    struct stat st {};
    bool runtime = lstat(bundle.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (InUse(folder, view)) {
      if (runtime) {
        LogLine("[Update] Keeping %s: a running process uses it\n", folder.c_str());
        continue;
      }
      // No run may pick it from now on; what runs from it goes on.
      std::string aside = PathJoin(master, {kRetiredPrefix + std::to_string(now)});
      std::string retired = PathJoin(aside, {entry});
      if ((mkdir(aside.c_str(), 0755) == 0 || errno == EEXIST) &&
          rename(folder.c_str(), retired.c_str()) == 0) {
        LogLine(
            "[Update] Set aside %s as %s: a running process uses it; it goes once unused, a "
            "week from now at the latest\n",
            folder.c_str(), retired.c_str());
      } else {
        LogLine("[Update] Keeping %s: a running process uses it\n", folder.c_str());
      }
      continue;
    }
    if (!RemoveFolder(master, folder, view)) continue;
    LogLine("[Update] Removed the old version %s\n", folder.c_str());
    ++removed;
    // A runtime's bundle, whose home led to the folder just removed.
    if (runtime) {
      std::string bundleTemp = TempFolderPath(master);
      if (rename(bundle.c_str(), bundleTemp.c_str()) == 0) RemoveTree(bundleTemp);
    }
  }
  return removed;
}

}  // namespace qv::update
