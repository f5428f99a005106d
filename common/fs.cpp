#include "common/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/log.h"
#include "platform/file_move.h"
#include "platform/system_log.h"

namespace qv {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// Whether anything, a dangling link included, has this name.
bool FileExistsQuietly(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool IsDotOrDotDot(const char* name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Number of entries a folder lists, "." and ".." included; 0 if unreadable.
// Six letters or digits from the kernel's random source; where that
// cannot be read, from the clock, the process and a count, which still
// differ between two runs.
std::string RandomNamePart() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<unsigned> calls{0};
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    bits = (static_cast<uint64_t>(tv.tv_sec) * 1000003u + static_cast<uint64_t>(tv.tv_usec)) *
               2654435761u ^
           (static_cast<uint64_t>(getpid()) << 32) ^ (calls.fetch_add(1) * 40503u);
  }
  std::string part;
  for (int i = 0; i < 6; ++i) {
    part += kAlphabet[bits % (sizeof kAlphabet - 1)];
    bits /= sizeof kAlphabet - 1;
  }
  return part;
}

int CountEntries(std::string_view folder) {
  DirHandle dir(opendir(std::string(folder).c_str()));
  if (!dir) return 0;
  int count = 0;
  while (readdir(dir.get())) ++count;
  return count;
}

void ChModTree(const std::string& path, bool execOnly) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  mode_t mode = execOnly ? (st.st_mode & 07777) | 0111 : 0755;
  chmod(path.c_str(), mode);
  if (!S_ISDIR(st.st_mode)) return;
  DirHandle dir(opendir(path.c_str()));
  if (!dir) return;
  while (dirent* e = readdir(dir.get())) {
    if (IsDotOrDotDot(e->d_name)) continue;
    std::string child = path;
    ChModTree(PathAppend(child, e->d_name), execOnly);
  }
}

// Copies an open file in 50000-byte chunks; false on a read or write error.
bool CopyStream(FILE* from, FILE* to) {
  std::vector<char> chunk(50000);
  for (;;) {
    size_t n = fread(chunk.data(), 1, chunk.size(), from);
    if (n > 0 && fwrite(chunk.data(), 1, n, to) != n) return false;
    if (n < chunk.size()) return !ferror(from);
  }
}

}  // namespace

std::optional<std::string> UserHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  while (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (!result || !pw.pw_dir || pw.pw_dir[0] == '\0') return std::nullopt;
  return std::string(pw.pw_dir);
}

namespace {

// The real user's "~/Library/Application Support", created when missing.
std::string UserSupportDir() {
  std::optional<std::string> home = UserHome();
  if (!home) {
    LogLine("ERROR: Unable to get shared dir!");
    return "";
  }
  LogLine("HomeDir is %s\n", home->c_str());
  std::string dir = *home;
  PathAppend(dir, "Library");
  EnsureFolder(dir);
  TightenFolder(dir);
  PathAppend(dir, "Application Support");
  EnsureFolder(dir);
  TightenFolder(dir);
  return dir;
}

}  // namespace

std::string SharedDir(std::string_view installType) {
  if (installType == "perm_all") {
    LogLine("Permanent install for all users\n");
    return kAllUsersDir;
  }
  LogLine(installType == "perm_user" ? "Permanent install for current user\n"
                                     : "Temporary install\n");
  return UserSupportDir();
}

bool IsElevatedAccount() {
  return geteuid() == 0;
}

std::string OwnFolder(std::string_view installType, std::string_view appName,
                      const std::string& masterFolder) {
  if (installType != "perm_all" || IsElevatedAccount()) return masterFolder;
  std::string supportDir = UserSupportDir();
  return supportDir.empty() ? "" : MasterFolder(supportDir, appName);
}

std::string MasterFolder(std::string_view sharedDir, std::string_view appName) {
  return PathJoin(sharedDir, {layout::MasterFolderName(appName)});
}

int EnsureFolder(const std::string& path) {
  if (DirHandle(opendir(path.c_str()))) return 0;
  if (mkdir(path.c_str(), 0755) != 0) return -1;
  ChMod755(path);
  return 0;
}

void ChModTree755(const std::string& path) {
  LogLine("[ChMod] Executing %s\n", ("chmod -R 755 \"" + path + "\"").c_str());
  ChModTree(path, false);
}

void ChModTreeExec(const std::string& path) {
  LogLine("[ChMod] Executing %s\n", ("chmod -R a+x \"" + path + "\"").c_str());
  ChModTree(path, true);
}

void ChMod755(const std::string& path) {
  LogLine("[ChMod] Executing %s\n", ("chmod 755 \"" + path + "\"").c_str());
  chmod(path.c_str(), 0755);
}

void MakeOwnerOnly(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) == 0) {
    return;
  }
  chmod(path.c_str(), 0700);
}

int DeleteFolder(const std::string& path) {
  // O_NOFOLLOW: a link given as the folder itself is not walked into either.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DirHandle dir(fd >= 0 ? fdopendir(fd) : nullptr);
  if (!dir) {
    if (fd >= 0) close(fd);
    LogLine("[DeleteFolder] Deleting from '%s' is NULL\n", path.c_str());
    return 1;
  }
  while (dirent* e = readdir(dir.get())) {
    if (IsDotOrDotDot(e->d_name)) continue;
    std::string child = path;
    PathAppend(child, e->d_name);
    struct stat st {};
    if (lstat(child.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      LogLine("Deleting DIR %s\n", child.c_str());
      if (DeleteFolder(child) == 0)
        rmdir(child.c_str());
      else
        LogLine("Failed to delete %s (%s)\n", child.c_str(), strerror(errno));
    } else {
      LogLine("Deleting FILE %s\n", child.c_str());
      if (unlink(child.c_str()) != 0) {
        LogLine("Failed to delete file %s (%s)\n", child.c_str(), strerror(errno));
      }
    }
  }
  return 0;
}

namespace {

// Copies the file `from` to `to`, each step logged under `tag`; the
// failure of the copy itself names `from` too when `nameSource`. True when
// the copy is whole.
bool CopyOneFile(const char* tag, const std::string& from, const std::string& to, bool nameSource) {
  LogLine("%s Copying FILE %s\n", tag, to.c_str());
  FileHandle in(fopen(from.c_str(), "rb"));
  if (!in) {
    LogLine("%s *************************** Unable to open source file for copy %s (%s)\n", tag,
            from.c_str(), strerror(errno));
    return false;
  }
  FileHandle out(fopen(to.c_str(), "wb"));
  if (!out) {
    LogLine("%s *************************** Unable to open destination file for copy %s (%s)\n",
            tag, to.c_str(), strerror(errno));
    return false;
  }
  // A short copy would leave a damaged file behind looking complete.
  if (!CopyStream(in.get(), out.get()) || fclose(out.release()) != 0) {
    if (nameSource) {
      LogLine("%s *************************** Failed to copy %s to %s (%s)\n", tag, from.c_str(),
              to.c_str(), strerror(errno));
    } else {
      LogLine("%s *************************** Failed to copy %s (%s)\n", tag, to.c_str(),
              strerror(errno));
    }
    return false;
  }
  return true;
}

}  // namespace

int CopyFolder(const std::string& source, const std::string& target) {
  DirHandle dir(opendir(source.c_str()));
  if (!dir) {
    LogLine("[CopyFolder] SourceDir from '%s' is NULL\n", source.c_str());
    return 1;
  }
  while (dirent* e = readdir(dir.get())) {
    if (IsDotOrDotDot(e->d_name)) continue;
    std::string from = PathJoin(source, {e->d_name});
    std::string to = PathJoin(target, {e->d_name});
    struct stat st {};
    bool isDir = stat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (isDir) {
      LogLine("[CopyFolder] Copying DIR %s\n", to.c_str());
      if (EnsureFolder(to) != 0) {
        LogLine(
            "[CopyFolder] *************************** Failed to copy %s to %s (could not create "
            "target folder) (%s)\n",
            from.c_str(), to.c_str(), strerror(errno));
        return 1;
      }
      if (CopyFolder(from, to) != 0) {
        LogLine("[CopyFolder] *************************** Failed to copy %s to %s\n", from.c_str(),
                to.c_str());
        return 1;
      }
      continue;
    }
    if (!CopyOneFile("[CopyFolder]", from, to, true)) return 1;
  }
  return 0;
}

void CopyFile(const std::string& source, const std::string& target) {
  CopyOneFile("[Extractor]", source, target, false);
}

namespace {

// One rename step: into a free name, or, when `exchange` is set, swapping
// the two names so the target is never missing or partly filled. Falls back
// to a plain rename where the file system knows no flags.
bool RenameStep(const std::string& from, const std::string& to, bool exchange) {
  unsigned flags = exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (!exchange) return rename(from.c_str(), to.c_str()) == 0;
  // Without an exchange the old folder steps aside first; it comes back
  // when the new one cannot take its place.
  std::string aside = TempFolderPath(ParentPath(to).value_or(".")) + "-old";
  if (rename(to.c_str(), aside.c_str()) != 0) return false;
  if (rename(from.c_str(), to.c_str()) != 0) {
    int saved = errno;
    rename(aside.c_str(), to.c_str());
    errno = saved;
    return false;
  }
  return rename(aside.c_str(), from.c_str()) == 0 || RemoveTree(aside);
}

}  // namespace

int RenameFolder(const std::string& from, const std::string& to) {
  LogWorkingDir();
  // Everything below `from` reaches the disk before the folder gets a name
  // that a run may pick: otherwise a loss of power can leave a folder that
  // looks installed and holds empty files.
  if (!FlushFileSystemOf(from)) {
    LogLine("[Rename] Unable to flush '%s' to disk [%d] (%s)\n", from.c_str(), errno,
            strerror(errno));
    return 1;
  }
  struct stat st {};
  bool replace = lstat(to.c_str(), &st) == 0;
  if (replace) LogLine("[Rename] The target already exists. Deleting.\n");
  bool renamed = RenameStep(from, to, replace);
  for (int round = 0; !renamed && round < 10; ++round) {
    LogLine("[Rename] Could not rename '%s' to '%s' [%d] (%s)\n", from.c_str(), to.c_str(), errno,
            strerror(errno));
    if (errno == EXDEV) break;
    if (!replace) {
      std::string error;
      if (platform::MoveItem(from, to, &error)) {
        LogLine("[Rename] OSX Rename worked.\n");
        renamed = true;
        break;
      }
      platform::SystemLogF("[Rename] Unable to move item: %s", error.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    renamed = RenameStep(from, to, replace);
  }
  if (!renamed) {
    // A copy into the target itself would show a partly filled folder
    // under its final name; a failed rename leaves the old state instead.
    LogLine("[Rename] [FAIL] Could not rename '%s' to '%s' [%d] (%s)\n", from.c_str(), to.c_str(),
            errno, strerror(errno));
    return 1;
  }
  FlushParentFolder(to);
  LogLine("[Rename] File '%s' renamed to '%s'\n", from.c_str(), to.c_str());
  // After an exchange `from` holds the folder that was replaced; it is no
  // longer reachable under a name a run picks, so its removal may take its
  // time or be cut short (the next install clears what is left).
  if (replace && !RemoveTree(from)) {
    LogLine("[Rename] Unable to remove the replaced folder '%s' [%d] (%s)\n", from.c_str(), errno,
            strerror(errno));
  }
  return 0;
}

std::optional<std::string> PickFolder(const std::string& folder, std::string_view name,
                                      std::span<const int64_t> skip) {
  DirHandle dir(opendir(folder.c_str()));
  if (!dir) return std::nullopt;
  if (std::optional<std::string> refused = MasterFolderRefusal(folder)) {
    LogLine("[PickFolder] Refusing folder %s: %s\n", folder.c_str(), refused->c_str());
    return std::nullopt;
  }
  std::optional<std::string> best;
  long bestVersion = -1;
  while (dirent* e = readdir(dir.get())) {
    std::string_view entry = e->d_name;
    if (entry.size() <= 2) continue;
    if (entry.ends_with(layout::kRuntimeBundleSuffix)) continue;
    if (entry.find('-', entry.find('-') + 1) == std::string_view::npos) continue;
    if (layout::FolderNameField(entry) != name) continue;
    long version = layout::FolderVersion(entry);
    std::string wanted(name);
    LogLine("[PickFolder] Folder %s matches %s with version %ld\n", e->d_name, wanted.c_str(),
            version);
    if (version > bestVersion && std::find(skip.begin(), skip.end(), version) != skip.end()) {
      LogLine("[PickFolder] Skipping %s: it is set aside\n", e->d_name);
      continue;
    }
    if (version > bestVersion) {
      // Only what nobody else may have planted or changed runs.
      std::string path = PathJoin(folder, {entry});
      std::optional<std::string> refused = UntrustedFolderReason(path);
      std::string bundle = path + layout::kRuntimeBundleSuffix;
      if (!refused && FileExistsQuietly(bundle)) {
        refused = UntrustedFolderReason(bundle);
        if (refused) *refused = "its bundle: " + *refused;
      }
      if (refused) {
        LogLine("[PickFolder] Refusing %s: %s\n", e->d_name, refused->c_str());
        continue;
      }
      bestVersion = version;
      best = std::string(entry);
      LogLine("[PickFolder] Set latest to %ld %s\n", version, e->d_name);
    }
  }
  return best;
}

std::string VersionFolderPath(std::string_view base, std::string_view name, long version) {
  return PathJoin(base, {layout::VersionFolderName(name, version)});
}

std::string TempFolderPath(std::string_view base) {
  return PathJoin(base, {layout::TempFolderName(static_cast<long long>(time(nullptr)),
                                                CountEntries(base), RandomNamePart())});
}

std::optional<std::string> MakeTempFolder(std::string_view base) {
  // The seconds and the count alone repeat for two runs that start
  // together; the random part makes a repeat unlikely and mkdir, which
  // never opens an existing entry, makes it harmless.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = TempFolderPath(base);
    if (mkdir(path.c_str(), 0755) == 0) {
      ChMod755(path);
      return path;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

std::string LaunchPropertiesPath(std::string_view base) {
  std::string entry = kLaunchPropertiesPrefix + std::to_string(WallClockMillis()) + "-" +
                      std::to_string(CountEntries(base));
  return PathJoin(base, {entry});
}

}  // namespace qv
