/*
 * Builds new versions in temporary folders inside a master folder and renames each into its final
 * place when it is complete. A caller takes the lock, gets a folder, fills it by extraction, by
 * taking files or from a delta, and then publishes it. Folders and downloads are listed while they
 * are unfinished; publishing takes a folder off the list, and Abandon, which the destructor also
 * calls, removes what is left. One mutex guards the lock and these lists.
 */
#include "install/installation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "archive/streamer.h"
#include "common/fs.h"
#include "common/helpers.h"
#include "common/layout.h"
#include "runtime/jre_bundle.h"

namespace qv::install {

namespace {

// Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole name is returned.
std::string EntryName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// Makes the folders on the way to `relative` below `root`, each 0755.
bool MakeParents(const std::string& root, const std::string& relative) {
  // For "a/b/c.jar" this makes "a" and then "a/b"; the last part is the file and is left alone.
  for (size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    std::string folder = PathJoin(root, {relative.substr(0, slash)});
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// One file of an installed version into a new one: a hard link shares the
// very bytes (nothing can change them: installed files are never written
// again), a copy is made when the folders are on different file systems.
bool TakeFile(const std::string& source, const std::string& target) {
  struct stat st {};
  // A symbolic link is not followed, so it fails the regular-file test below. EINVAL is set there
  // because TakeFiles puts errno in its message.
  if (lstat(source.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (link(source.c_str(), target.c_str()) == 0) return true;
  // Besides another file system, a copy helps where hard links are not permitted or the file has
  // reached its link limit. Other errors would not be cured by copying.
  if (errno != EXDEV && errno != EPERM && errno != EMLINK) return false;
  return CopyFileWhole(source, target, st.st_mode & 07777);
}

}  // namespace

Installation::Installation(std::string masterFolder, InstallLockOptions lock)
    : master_(std::move(masterFolder)), lockOptions_(lock) {}

Installation::~Installation() {
  Abandon();
}

// Only a timeout is refused. When the lock cannot be had for another reason the result is still
// Ok, so callers that depend on it must ask locked().
Status Installation::Lock(bool* waited) {
  EnsureFolder(master_);
  bool waitedHere = false;
  {
    // The guard ends with this block because locked() below takes the same mutex.
    std::lock_guard guard(mutex_);
    if (!lock_.Acquire(master_, &waitedHere, lockOptions_) && lock_.timedOut()) {
      if (waited) *waited = waitedHere;
      return Status::Refused("another install into " + master_ + " did not finish in time");
    }
  }
  if (waited) *waited = waitedHere;
  // Only the lock's holder may do this, as another install's temporary folders could still be in
  // use.
  if (locked()) RemoveLeftoverTempFolders(master_);
  return Status::Ok();
}

bool Installation::locked() const {
  std::lock_guard guard(mutex_);
  return lock_.held();
}

void Installation::Unlock() {
  std::lock_guard guard(mutex_);
  lock_.Release();
}

Status Installation::NewFolder(std::string& folder) {
  std::optional<std::string> made = MakeTempFolder(master_);
  if (!made) {
    // Building the text can change errno, so it is saved first and put back before the status is
    // made.
    int saved = errno;
    std::string why = std::string("cannot create a temporary folder in ") + master_ + " (" +
                      strerror(saved) + ")";
    errno = saved;
    return Status::System(std::move(why));
  }
  folder = *made;
  Own(folder);
  return Status::Ok();
}

void Installation::Own(const std::string& folder) {
  std::lock_guard guard(mutex_);
  folders_.push_back(folder);
}

void Installation::OwnDownload(const std::string& path) {
  std::lock_guard guard(mutex_);
  downloads_.push_back(path);
}

// The path is forgotten even if the file was already gone.
void Installation::DropDownload(const std::string& path) {
  unlink(path.c_str());
  std::lock_guard guard(mutex_);
  std::erase(downloads_, path);
}

Status Installation::Extract(const std::string& archive, const std::string& folder,
                             const ExtractOptions* options) {
  return ExtractArchiveFromFile(archive, folder, options);
}

// Stops at the first failure and leaves the files taken so far in `folder`, for its owner to
// remove.
Status Installation::TakeFiles(const std::string& from, const std::vector<std::string>& files,
                               const std::string& folder) {
  for (const std::string& file : files) {
    if (file.empty() || LeavesFolder(file)) {
      return Status::Refused("the file name " + file + " leaves its folder");
    }
    std::string target = PathJoin(folder, {file});
    if (!MakeParents(folder, file) || !TakeFile(PathJoin(from, {file}), target)) {
      return Status::System("cannot take " + file + " from " + from + " (" + strerror(errno) + ")");
    }
  }
  return Status::Ok();
}

Status Installation::BuildFromDelta(delta::DeltaFile& delta, const delta::DeltaIdentity& expected,
                                    const std::string& from, const std::string& folder) {
  // What starts and installs leave at the top of the component's folder
  // (the launch properties, the runtime's version file) is theirs, not the
  // version's.
  delta::ApplyOptions options;
  // Only names without a slash count, so a file of the same name in a subfolder still belongs to
  // the version.
  options.isRunFile = [](const std::string& path) {
    return path.find('/') == std::string::npos &&
           (path.rfind(kLaunchPropertiesPrefix, 0) == 0 || layout::IsVersionFileName(path));
  };
  return delta::ApplyDelta(
      delta, expected, from, folder,
      [this](const std::string& base, const std::vector<std::string>& files,
             const std::string& into) { return TakeFiles(base, files, into); },
      nullptr, options);
}

Status Installation::Discard(const std::string& folder) {
  std::lock_guard guard(mutex_);
  if (!lock_.held() || std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) {
    return Status::System("the folder " + folder + " is not this installation's to remove");
  }
  if (!RemoveTree(folder)) return Status::System("cannot remove " + folder);
  // Reached only after removal; a folder that could not be removed stays listed, and Abandon tries
  // again.
  std::erase(folders_, folder);
  return Status::Ok();
}

// The folder leaves the list only after the rename, so a failed publish leaves it to be cleaned
// up.
Status Installation::Publish(const std::string& folder, const std::string& finalPath) {
  if (RenameFolder(folder, finalPath) != 0) {
    return Status::System("unable to move " + finalPath + " into place");
  }
  std::lock_guard guard(mutex_);
  std::erase(folders_, folder);
  published_.push_back(EntryName(finalPath));
  return Status::Ok();
}

Status Installation::PublishRuntime(const std::string& folder, const std::string& finalPath,
                                    const std::function<void(const std::string& bundle)>& renamed) {
  std::string bundle = finalPath + layout::kRuntimeBundleSuffix;
  if (Status published = Publish(folder, bundle); !published.ok()) return published;
  // Runs after the mutex is released, so the callback may call this object, and before the plain
  // name is set up.
  if (renamed) renamed(bundle);
  // The runtime takes the plain folder's name beside the bundle, replacing
  // one of the same version installed before in one step.
  InitJREBundle(bundle);
  return Status::Ok();
}

std::vector<std::string> Installation::published() const {
  std::lock_guard guard(mutex_);
  return published_;
}

// Downloads go with or without the lock, folders only with it. Both lists are emptied, so a second
// call finds nothing, and the result names just the folders really removed.
std::vector<std::string> Installation::Abandon() {
  std::lock_guard guard(mutex_);
  for (const std::string& path : downloads_) unlink(path.c_str());
  downloads_.clear();
  std::vector<std::string> removed;
  // Without the lock a folder of this name might be another run's.
  if (!lock_.held()) return removed;
  for (const std::string& folder : folders_) {
    if (RemoveTree(folder)) removed.push_back(folder);
  }
  folders_.clear();
  return removed;
}

}  // namespace qv::install
