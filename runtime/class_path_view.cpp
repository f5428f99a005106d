#include "runtime/class_path_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/fd.h"
#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/log.h"

namespace qv {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix);
}

// The inode part of a view's name: 16 hex digits.
std::string InodeText(uint64_t inode) {
  char text[17];
  snprintf(text, sizeof text, "%016" PRIx64, inode);
  return text;
}

// JDK 17 neither archives nor maps the classes of a class path entry whose
// real path holds a character that a file URL escapes (a blank, as in
// "Application Support"): the JVM compares the entry's path with the URL its
// class loader gives each class. Links do not help, since the class loader
// resolves them first. So such entries are given to the JVM through a view:
// a folder of the user's own, on a blank-free path, that holds a hard link
// to every file of the version folder (the same files, nothing copied, the
// version folder untouched). A view is named after its version folder and
// that folder's inode, so a version installed again gets a view of its own.
//
// The classes' code source becomes the view. A security policy may grant
// permissions by the code's location, so an application that brings a
// policy file (or names one in its options) gets no view: its version
// folder gets a "<view>.none" record instead, so later starts do not look
// through it again.

constexpr char kViewTempMarker[] = ".tmp-";
constexpr char kNoViewSuffix[] = ".none";
constexpr char kPolicySuffix[] = ".policy";

// Whether the JVM takes `path` as it is: letters, digits and "/._-+".
bool PlainPath(std::string_view path) {
  return std::all_of(path.begin(), path.end(), [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || strchr("/._-+", c) != nullptr;
  });
}

// Why `path` may not hold views, or std::nullopt: it must be a real folder
// of this process's user that nobody else may enter.
std::optional<std::string> UnfitViewFolder(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::string("it cannot be examined");
  if (!S_ISDIR(st.st_mode)) return std::string("it is not a folder");
  if (st.st_uid != geteuid()) return "it belongs to user " + std::to_string(st.st_uid);
  if (st.st_mode & 077) return std::string("others may enter it");
  return std::nullopt;
}

// Mirrors the folder `from` into the new folder `to`: folders made again,
// files hard-linked, symbolic links made again with the same target. False
// when anything could not be made (another file system, no rights), or,
// with `policy` set, when it holds a security policy file.
bool MirrorTree(const std::string& from, const std::string& to, bool& policy) {
  if (mkdir(to.c_str(), 0700) != 0) return false;
  int fd = open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!dir) {
    if (fd >= 0) close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* entry = ok ? readdir(dir) : nullptr) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string source = PathJoin(from, {name});
    std::string target = PathJoin(to, {name});
    struct stat st {};
    if (lstat(source.c_str(), &st) != 0) {
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      ok = MirrorTree(source, target, policy);
    } else if (S_ISREG(st.st_mode)) {
      policy = EndsWith(name, kPolicySuffix);
      ok = !policy && link(source.c_str(), target.c_str()) == 0;
    } else if (S_ISLNK(st.st_mode)) {
      std::string linkTarget(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t got = readlink(source.c_str(), linkTarget.data(), linkTarget.size());
      ok = got >= 0 && static_cast<size_t>(got) < linkTarget.size();
      if (ok) linkTarget.resize(static_cast<size_t>(got));
      ok = ok && symlink(linkTarget.c_str(), target.c_str()) == 0;
    }
    // Anything else (a socket, a pipe) is no part of an application.
  }
  closedir(dir);
  return ok;
}

// Whether the view `view` of the version folder `version` holds the same
// files as it for every entry of `entries` (paths relative to both).
bool ViewCurrent(const std::string& view, const std::string& version,
                 const std::vector<std::string>& entries) {
  if (UnfitViewFolder(view)) return false;
  for (const std::string& entry : entries) {
    struct stat real {
    }, seen{};
    if (stat(PathJoin(version, {entry}).c_str(), &real) != 0 ||
        lstat(PathJoin(view, {entry}).c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) ||
        seen.st_dev != real.st_dev || seen.st_ino != real.st_ino) {
      return false;
    }
  }
  return true;
}

// The view in `root` of the version folder `entry`, whose status is `st`.
std::string ViewPath(const std::string& root, const std::string& entry, const struct stat& st) {
  return PathJoin(root, {entry + "." + InodeText(st.st_ino)});
}

// Removes what `root` holds besides current views: views of a version folder
// that is gone or was installed again, and views this process or an ended
// one left half made.
void RemoveOldViews(const std::string& root, const std::string& masterFolder) {
  DIR* dir = opendir(root.c_str());
  if (!dir) return;
  std::vector<std::string> old;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string viewName = name;
    if (EndsWith(viewName, kNoViewSuffix)) viewName.resize(viewName.size() - strlen(kNoViewSuffix));
    if (const char* marker = strstr(name.c_str(), kViewTempMarker)) {
      long pid = strtol(marker + strlen(kViewTempMarker), nullptr, 10);
      if (pid > 0 && pid != getpid() && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH))
        continue;
      old.push_back(name);
      continue;
    }
    size_t dot = viewName.rfind('.');
    struct stat st {};
    if (dot == std::string::npos ||
        lstat(PathJoin(masterFolder, {viewName.substr(0, dot)}).c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) ||
        PathJoin(root, {viewName}) != ViewPath(root, viewName.substr(0, dot), st)) {
      old.push_back(name);
    }
  }
  closedir(dir);
  for (const std::string& name : old) {
    LogLine("[ClassData] Removing the class path view %s\n", name.c_str());
    RemoveTree(PathJoin(root, {name}));
  }
}

}  // namespace

std::string ClassPathViewFolder(const std::string& masterFolder) {
  std::optional<std::string> home = UserHome();
  if (!home) return "";
  return ClassPathViewFolderIn(*home, masterFolder.substr(masterFolder.find_last_of('/') + 1));
}

std::string ClassPathViewFolderIn(const std::string& home, const std::string& masterFolderName) {
  return PathJoin(home, {"Library", "Caches", masterFolderName});
}

std::string ClassPathViewOf(const std::string& viewFolder, const std::string& masterFolder,
                            const std::string& entry) {
  struct stat st {};
  if (viewFolder.empty() || lstat(PathJoin(masterFolder, {entry}).c_str(), &st) != 0) return "";
  return ViewPath(viewFolder, entry, st);
}

std::optional<std::vector<std::string>> ViewOfClassPath(const std::string& root,
                                                        const std::string& masterFolder,
                                                        const std::vector<std::string>& classPath) {
  if (root.empty() ||
      std::all_of(classPath.begin(), classPath.end(), [](const auto& e) { return PlainPath(e); }))
    return std::nullopt;
  if (!PlainPath(root)) {
    LogLine("[ClassData] No class path view: %s is no plain path\n", root.c_str());
    return std::nullopt;
  }
  // The version folder each entry lies in, and the entry's path inside it.
  std::string prefix = masterFolder + "/";
  std::vector<std::pair<std::string, std::string>> split;
  std::vector<std::string> versions;
  for (const std::string& entry : classPath) {
    size_t slash = entry.find('/', prefix.size());
    if (PlainPath(entry) || !StartsWith(entry, prefix) || slash == std::string::npos) {
      split.emplace_back("", entry);
      continue;
    }
    split.emplace_back(entry.substr(prefix.size(), slash - prefix.size()), entry.substr(slash + 1));
    if (std::find(versions.begin(), versions.end(), split.back().first) == versions.end())
      versions.push_back(split.back().first);
  }
  if (versions.empty()) return std::nullopt;

  std::string parent = root.substr(0, root.find_last_of('/'));
  if (EnsureFolder(parent) != 0 || (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)) {
    LogLine("[ClassData] No class path view: %s cannot be made\n", root.c_str());
    return std::nullopt;
  }
  std::optional<std::string> unfit = UntrustedFolderReason(parent);
  if (!unfit) unfit = UnfitViewFolder(root);
  if (unfit) {
    LogLine("[ClassData] No class path view in %s: %s\n", root.c_str(), unfit->c_str());
    return std::nullopt;
  }
  std::vector<std::string> views;
  for (const std::string& version : versions) {
    std::string real = PathJoin(masterFolder, {version});
    struct stat st {};
    if (!IsSafePathField(version) || UntrustedFolderReason(real) || lstat(real.c_str(), &st) != 0) {
      return std::nullopt;
    }
    std::string view = ViewPath(root, version, st);
    struct stat record {};
    if (lstat((view + kNoViewSuffix).c_str(), &record) == 0) return std::nullopt;
    std::vector<std::string> entries;
    for (const auto& [folder, inside] : split)
      if (folder == version) entries.push_back(inside);
    if (!ViewCurrent(view, real, entries)) {
      RemoveOldViews(root, masterFolder);
      std::string temporary = view + kViewTempMarker + std::to_string(getpid());
      RemoveTree(temporary);
      RemoveTree(view);
      bool policy = false;
      bool made = MirrorTree(real, temporary, policy) &&
                  rename(temporary.c_str(), view.c_str()) == 0 && ViewCurrent(view, real, entries);
      if (policy) {
        LogLine("[ClassData] No class path view of %s: it holds a security policy\n",
                version.c_str());
        RemoveTree(temporary);
        Fd record(open((view + kNoViewSuffix).c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        return std::nullopt;
      }
      if (!made) {
        LogLine("[ClassData] No class path view of %s: %s\n", version.c_str(), strerror(errno));
        RemoveTree(temporary);
        RemoveTree(view);
        return std::nullopt;
      }
      LogLine("[ClassData] Made the class path view %s\n", view.c_str());
    }
    views.push_back(view);
  }
  std::vector<std::string> seen;
  for (const auto& [folder, inside] : split) {
    if (folder.empty()) {
      seen.push_back(inside);
      continue;
    }
    size_t index = std::find(versions.begin(), versions.end(), folder) - versions.begin();
    seen.push_back(PathJoin(views[index], {inside}));
  }
  return seen;
}

}  // namespace qv
