/*
 * Puts files in place through a temporary sibling, removes folder trees and guards a master folder
 * with an flock. ReplaceFileWhole and CopyFileWhole share one path: CreateSibling makes the new
 * file, WriteAll fills it, and PublishSibling sets its mode, flushes it and renames it. RemoveTree
 * and RemoveLeftoverTempFolders both delete through RemoveAt, which works relative to open
 * folders. InstallLock opens its file with OpenLockFile, locks it and keeps it only if StillNamed
 * agrees. RemoveLeftoverTempFolders takes no lock itself, so its caller must already hold one.
 */
#include "common/install_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/helpers.h"
#include "common/layout.h"
#include "common/log.h"

namespace qv {

namespace {

// "/opt/x" gives "/opt", "/x" gives "/", and a bare "x" gives ".", so the result can always be
// opened as a folder name.
std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Removes the entry `name` of the open folder `dirFd`, descending into
// folders without following links.
bool RemoveAt(int dirFd, const char* name) {
  // Tried as a plain file first: this removes a link itself, not what it leads to. An entry that
  // is already gone counts as removed.
  if (unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return true;
  // Linux answers EISDIR for a folder and POSIX names EPERM, so either may mean a folder; other
  // errors are final.
  if (errno != EISDIR && errno != EPERM) return false;
  int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  // Once fdopendir succeeds the stream owns `fd` and closedir closes it; only on failure must it
  // be closed here.
  if (!dir) {
    close(fd);
    return false;
  }
  bool ok = true;
  // The names are gathered before anything is deleted, because readdir need not give a steady
  // listing of a folder that changes under it.
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  // RemoveAt stands left of `&&` so that the remaining children are still tried after one has
  // failed.
  for (const std::string& child : names) ok = RemoveAt(dirfd(dir), child.c_str()) && ok;
  closedir(dir);
  return unlinkat(dirFd, name, AT_REMOVEDIR) == 0 && ok;
}

// One write may take only part of the bytes: if 4096 of 65536 are taken, the next round offers the
// other 61440. A result of 0 counts as failure, so the loop cannot spin; size 0 succeeds without a
// write.
bool WriteAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A new file beside `path` for the whole-file writers; -1 when none can be
// made. Never opens an existing file or a link.
int CreateSibling(const std::string& path, std::string& temp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The same folder means the same file system, which rename needs. Only a taken name (EEXIST)
    // leads to the next number, from 0 to 99.
    temp = path + ".qvnew-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Flushes, sets the mode of and renames a finished sibling file into place.
bool PublishSibling(Fd& fd, const std::string& temp, const std::string& path, unsigned mode) {
  // The order matters: mode and bytes must reach the disk before the rename, or the final name
  // could lead to an incomplete file after a loss of power.
  bool ok = fchmod(fd.get(), static_cast<mode_t>(mode)) == 0 && fsync(fd.get()) == 0;
  ok = fd.Close() && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    // unlink may overwrite errno, and the caller should see why publishing failed.
    int saved = errno;
    unlink(temp.c_str());
    errno = saved;
    return false;
  }
  FlushParentFolder(path);
  return true;
}

}  // namespace

bool FlushFileSystemOf(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  return syncfs(fd.get()) == 0;
}

bool FlushParentFolder(const std::string& path) {
  Fd fd(open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  return fsync(fd.get()) == 0;
}

bool RemoveTree(const std::string& path) {
  Fd parent(open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Without a parent folder there is nothing at `path` either, which is the result asked for.
  if (parent.get() < 0) return errno == ENOENT;
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return RemoveAt(parent.get(), name.c_str());
}

bool ReplaceFileWhole(const std::string& path, const std::string& bytes, unsigned mode) {
  std::string temp;
  Fd fd(CreateSibling(path, temp));
  if (fd.get() < 0) return false;
  // PublishSibling cleans up only after its own failures, so a failure before that call has to
  // remove the sibling here.
  if (!WriteAll(fd.get(), bytes.data(), bytes.size())) {
    int saved = errno;
    unlink(temp.c_str());
    errno = saved;
    return false;
  }
  return PublishSibling(fd, temp, path, mode);
}

bool CopyFileWhole(const std::string& source, const std::string& target, unsigned mode) {
  // The source is opened before the sibling is made, so a missing source leaves nothing to clean
  // up.
  Fd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return false;
  std::string temp;
  Fd out(CreateSibling(target, temp));
  if (out.get() < 0) return false;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    ssize_t n = read(in.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // End of the source. 70000 bytes arrive as, say, 65536 and 4464; an empty source goes straight
    // here and publishes an empty file.
    if (n == 0) break;
    if (n < 0 || !WriteAll(out.get(), chunk.data(), static_cast<size_t>(n))) {
      int saved = errno;
      unlink(temp.c_str());
      errno = saved;
      return false;
    }
  }
  return PublishSibling(out, temp, target, mode);
}

// False also covers files that cannot be opened or read, so it does not prove that the contents
// differ.
bool SameFileContent(const std::string& a, const std::string& b) {
  Fd fa(open(a.c_str(), O_RDONLY | O_CLOEXEC));
  Fd fb(open(b.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat sa {
  }, sb{};
  if (fa.get() < 0 || fb.get() < 0 || fstat(fa.get(), &sa) != 0 || fstat(fb.get(), &sb) != 0)
    return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    ssize_t na = read(fa.get(), ba.data(), ba.size());
    if (na < 0) return false;
    if (na == 0) return true;
    // A read of `b` may return less than the read of `a` did, so `bb` is filled up to `na` bytes
    // first; memcmp then compares the same offsets of both files.
    ssize_t got = 0;
    while (got < na) {
      ssize_t nb = read(fb.get(), bb.data() + got, static_cast<size_t>(na - got));
      if (nb <= 0) return false;
      got += nb;
    }
    if (memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
  }
}

InstallLock::~InstallLock() {
  Release();
}

namespace {

constexpr std::chrono::milliseconds kFullLockWait = std::chrono::seconds(600);

// Set before any install starts and only read afterwards.
std::chrono::milliseconds defaultLockWait = kFullLockWait;

// The lock file of `path`, owner-only: whoever may open it may hold it
// and so hold up every install. One left open by an earlier version is
// tightened; one of another user (planted while the folder was open to
// others) is replaced. -1 with errno set when it cannot be had.
int OpenLockFile(const std::string& path) {
  for (int tries = 0; tries < 3; ++tries) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    // EINVAL is not among the errors Acquire passes over quietly, so something other than a
    // regular file under this name gets logged there.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      errno = EINVAL;
      return -1;
    }
    if (st.st_uid == geteuid()) {
      if ((st.st_mode & 077) != 0) {
        LogLine("[ChMod] Executing %s\n", ("chmod 600 \"" + path + "\"").c_str());
        fchmod(fd, 0600);
      }
      return fd;
    }
    LogLine("[Extractor] The install lock %s belongs to user %u; replacing it\n", path.c_str(),
            static_cast<unsigned>(st.st_uid));
    // Only while the name still leads to that file: another run may have
    // replaced it already.
    struct stat now {};
    if (lstat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
      unlink(path.c_str());
    }
    // Closed only after the comparison: while the descriptor is open, the inode number cannot pass
    // to a new file and make the match above wrong. The next try then opens or creates the file
    // anew.
    close(fd);
  }
  errno = EPERM;
  return -1;
}

// True when `fd` is still the file `path` names: a lock taken on a file
// that was replaced meanwhile guards nothing.
bool StillNamed(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
         held.st_dev == named.st_dev;
}

}  // namespace

std::chrono::milliseconds InstallLockOptions::DefaultWait() {
  return defaultLockWait;
}

InstallLockOptions InstallLockOptions::Scaled(double scale) {
  InstallLockOptions options;
  options.wait = kFullLockWait;
  // Starts from the full 600 s, not from the process default. A scale of 0.5 gives 300000 ms; 0,
  // 1.5 or NaN fail this test and keep the full wait.
  if (scale > 0 && scale <= 1) {
    options.wait = std::chrono::milliseconds(static_cast<long long>(kFullLockWait.count() * scale));
  }
  return options;
}

void SetDefaultInstallLockWait(std::chrono::milliseconds wait) {
  defaultLockWait = wait;
}

bool InstallLock::Acquire(const std::string& masterFolder, bool* waited,
                          const InstallLockOptions& options) {
  Release();
  *waited = false;
  timedOut_ = false;
  std::string path = PathJoin(masterFolder, {kInstallLockFileName});
  const std::chrono::milliseconds limit = options.wait;
  // Set once for all rounds, so starting over on a replaced lock file does not lengthen the wait.
  // The steady clock ignores changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int fd = OpenLockFile(path);
    if (fd < 0) {
      // A folder this run may not write (an install for all users run by a
      // user) is the usual reason, and the run goes on as before.
      if (errno != EACCES && errno != EPERM && errno != EROFS) {
        LogLine("[Extractor] Unable to open the install lock %s [%s]\n", path.c_str(),
                strerror(errno));
      }
      return false;
    }
    // A blocking flock has no time limit, so the lock is polled about every 100 ms instead.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        LogLine("[Extractor] Unable to take the install lock [%s]\n", strerror(errno));
        close(fd);
        return false;
      }
      // *waited also keeps this line from being logged on every poll. The seconds are rounded up:
      // 1500 ms is shown as 2.
      if (!*waited) {
        LogLine(
            "[Extractor] Waiting for another install into this folder to finish (it holds %s; "
            "waiting at most %lld s)\n",
            path.c_str(), static_cast<long long>((limit.count() + 999) / 1000));
        *waited = true;
      }
      // Checked after an attempt, so even a wait of 0 tries the lock once.
      if (std::chrono::steady_clock::now() >= deadline) {
        LogLine("[Extractor] Gave up waiting for the install lock %s after %lld s\n", path.c_str(),
                static_cast<long long>((limit.count() + 999) / 1000));
        timedOut_ = true;
        close(fd);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Another run may have replaced the file between the open and the flock. fd_ is set only after
    // this check, so held() never reports a lock on a replaced file; otherwise the loop opens the
    // new one.
    if (StillNamed(fd, path)) {
      fd_ = fd;
      return true;
    }
    close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut_ = true;
      return false;
    }
  }
}

// Makes a single attempt: a lock file replaced meanwhile gives false here, where Acquire would
// start over.
bool InstallLock::TryAcquire(const std::string& masterFolder) {
  Release();
  timedOut_ = false;
  std::string path = PathJoin(masterFolder, {kInstallLockFileName});
  int fd = OpenLockFile(path);
  if (fd < 0) return false;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    close(fd);
    return false;
  }
  if (!StillNamed(fd, path)) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void InstallLock::Release() {
  // Makes repeated calls harmless; both acquiring methods and the destructor call this whether or
  // not a lock is held. The lock file itself stays in the folder.
  if (fd_ < 0) return;
  close(fd_);  // closing the only descriptor ends the flock
  fd_ = -1;
}

int RemoveLeftoverTempFolders(const std::string& masterFolder) {
  Fd fd(open(masterFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  std::vector<std::string> leftovers;
  {
    // closedir closes the duplicate, while `fd` stays open for the RemoveAt calls below.
    DIR* dir = fdopendir(dup(fd.get()));
    if (!dir) return 0;
    while (dirent* e = readdir(dir)) {
      if (layout::IsTempFolderName(e->d_name)) leftovers.emplace_back(e->d_name);
    }
    closedir(dir);
  }
  int removed = 0;
  for (const std::string& name : leftovers) {
    LogLine("[Extractor] Removing %s, left by an interrupted install\n", name.c_str());
    // One failure does not stop the rest: with three leftovers of which one cannot be removed, the
    // result is 2.
    if (RemoveAt(fd.get(), name.c_str())) {
      ++removed;
    } else {
      LogLine("[Extractor] Unable to remove %s [%s]\n", name.c_str(), strerror(errno));
    }
  }
  return removed;
}

}  // namespace qv
