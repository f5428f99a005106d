// What makes an install whole and durable: folders flushed to disk before
// they get their final name, a same-version folder replaced in one step,
// one install at a time per master folder, and the temporary folders of
// interrupted installs cleared away.
//
// A name that a run may pick ("Quvelta-<name>-<version>-complete") must
// only ever lead to a folder whose every file is on disk: otherwise a loss
// of power after the install, or a kill during a replacement, leaves a
// folder that looks installed and starts broken code. These run on the
// wrapper's worker thread; failures are results and log lines.
#pragma once

#include <chrono>
#include <string>

namespace qv {

// Flushes every file and folder on the file system that holds `path` to
// disk (one syncfs, which costs far less than a flush per file of a runtime
// with thousands of files). True when the flush succeeded; false, with
// errno set, when `path` cannot be opened or a write-back failed.
bool FlushFileSystemOf(const std::string& path);

// Flushes the folder entry list of `path`'s parent, so that a rename into
// it survives a loss of power. True on success.
bool FlushParentFolder(const std::string& path);

// Removes `path` and everything below it, never following a symbolic link.
// True when nothing is left at `path` (also when there was nothing).
bool RemoveTree(const std::string& path);

// Writes `bytes` to a new file beside `path`, flushes it, gives it `mode`
// and renames it over `path`, so `path` is at every moment either the old
// file or the whole new one. True on success; the temporary file is removed
// on failure.
bool ReplaceFileWhole(const std::string& path, const std::string& bytes, unsigned mode);

// Copies the file `source` to `target` the same way: under a temporary
// name, flushed, mode `mode`, then renamed into place. True on success.
bool CopyFileWhole(const std::string& source, const std::string& target, unsigned mode);

// True when two files have the same size and bytes.
bool SameFileContent(const std::string& a, const std::string& b);

// How long InstallLock::Acquire waits for another run's install: longer
// than an install takes, downloads included, on a slow line. Tests shorten
// it (Scaled); the programs take the process default, which only a test
// build of a program changes.
struct InstallLockOptions {
  std::chrono::milliseconds wait = DefaultWait();

  static std::chrono::milliseconds DefaultWait();
  // The full wait times `scale`; a scale that is not above 0 and at most 1
  // gives the full wait: a wait is shortened, never lengthened.
  static InstallLockOptions Scaled(double scale);
};

// The wait that InstallLockOptions starts from in this process. Set before
// any install starts (a test build of the programs sets it); 600 s unless
// set.
void SetDefaultInstallLockWait(std::chrono::milliseconds wait);

// The install lock's file in a master folder.
inline constexpr char kInstallLockFileName[] = "QVInstallLock";

// An exclusive advisory lock on "QVInstallLock" in a master folder, held
// while a run installs, so that two runs on one master folder never fill or
// rename the same folders at once. The lock ends with the object (or with
// the process); it is not inherited by programs the run starts.
class InstallLock {
 public:
  InstallLock() = default;
  ~InstallLock();
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

  // Takes the lock, waiting while another run holds it ("[Extractor]
  // Waiting for another install into this folder to finish" is logged
  // first, naming the lock file; *waited tells), for options.wait at most.
  // The lock file is made owner-only, an existing one tightened, and one
  // of another user replaced, so that nobody else can hold up installs.
  // False when the wait timed out (timedOut() tells; the caller must not
  // install) or the lock file cannot be made or locked (a folder this run
  // cannot write; the caller then goes on without it).
  bool Acquire(const std::string& masterFolder, bool* waited,
               const InstallLockOptions& options = {});
  bool timedOut() const { return timedOut_; }
  // Takes the lock only when nobody holds it, without waiting or logging.
  // True when taken.
  bool TryAcquire(const std::string& masterFolder);
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  bool timedOut_ = false;
};

// Removes every "QuveltaTemp-" entry of a master folder: while the caller
// holds the InstallLock no running install can own one, so each is left
// over from an install that was interrupted. Returns how many were removed.
int RemoveLeftoverTempFolders(const std::string& masterFolder);

}  // namespace qv
