// An installation: one run's changes to a master folder, made so that no
// name a run may pick ever leads to a partial version. It holds the master
// folder's install lock, makes the temporary folders it fills (extracting
// an archive into one, or taking files of an installed version into one, as
// an update made from that version plus changes does), readies a runtime
// there, and gives each folder its final name when whole. Whatever it made
// and did not publish (temporary folders, downloads it was given) is
// removed when it is abandoned or destroyed, before the caller reports the
// failure.
//
// The wrapper's install stages and the updater both install through it.
// One thread uses an installation at a time; Abandon may also run on the
// thread that ends the process.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "archive/unarchiver.h"
#include "common/install_fs.h"
#include "common/status.h"
#include "delta/delta_apply.h"

namespace qv::install {

class Installation {
 public:
  explicit Installation(std::string masterFolder, InstallLockOptions lock = {});
  // Abandons what is not published.
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::string& masterFolder() const { return master_; }

  // Takes the master folder's install lock (waiting while another run
  // installs; *waited tells) and removes the temporary folders interrupted
  // installs left. Ok also when the lock cannot be had at all (a folder
  // this run may not write): the run goes on without it, and locked() is
  // false. Status::kRefused when the wait timed out: nothing may be
  // installed.
  Status Lock(bool* waited = nullptr);
  bool locked() const;
  // Ends the lock; what is not published stays owned.
  void Unlock();

  // A new temporary folder in the master folder, owned by this
  // installation until it is published. kSystem when none can be made
  // (errno set).
  Status NewFolder(std::string& folder);
  // Takes a folder made elsewhere in the master folder (a copied runtime)
  // or a download as its own: removed unless published or released.
  void Own(const std::string& folder);
  void OwnDownload(const std::string& path);
  // Removes the download now (it was used or is not wanted).
  void DropDownload(const std::string& path);

  // Extracts the archive file at `archive` into the owned folder `folder`,
  // its signature checked with the options' key (absent: the process's
  // defaults, archive/unarchiver.h).
  Status Extract(const std::string& archive, const std::string& folder,
                 const ExtractOptions* options = nullptr);

  // Puts the files `files` (paths relative to both folders, each a regular
  // file) of the installed version folder `from` into the owned `folder`:
  // hard links where both are on one file system, else copies, each with
  // its mode; folders on the way are made. For a version made from an
  // installed one plus changes. kSystem naming the first file that cannot
  // be taken; a path leaving its folder is refused.
  Status TakeFiles(const std::string& from, const std::vector<std::string>& files,
                   const std::string& folder);

  // Builds in the owned `folder` the version a checked delta makes from
  // the installed version folder `from` (delta/delta_apply.h): unchanged
  // files through TakeFiles, every other file written and checked against
  // the digest the delta carries. On failure the status says why (another
  // delta than `expected`, an installed version that is not its base, a
  // patch that does not apply, a full disk); `folder` then holds a part
  // and is for Discard.
  Status BuildFromDelta(delta::DeltaFile& delta, const delta::DeltaIdentity& expected,
                        const std::string& from, const std::string& folder);

  // Removes the owned, unpublished `folder` now (only while the lock is
  // held), so another attempt starts from nothing. kSystem when it stays.
  Status Discard(const std::string& folder);

  // Gives the owned, finished `folder` its final name `finalPath`
  // (RenameFolder: flushed first, replacing a same-version folder in one
  // step). kSystem when it could not be renamed; the folder stays owned.
  Status Publish(const std::string& folder, const std::string& finalPath);

  // Publishes a readied runtime: `folder` becomes `finalPath` plus ".plugin",
  // `renamed` (when given) runs with that path, and then the bundle gives
  // `finalPath` (the plain folder runs pick) its name (InitJREBundle).
  Status PublishRuntime(const std::string& folder, const std::string& finalPath,
                        const std::function<void(const std::string& bundle)>& renamed = {});

  // The entry names this installation published, in order.
  std::vector<std::string> published() const;

  // Removes every owned temporary folder (only while the lock is held:
  // without it a folder of that name may be another run's) and every owned
  // download. Returns the folders removed. Safe to call again.
  std::vector<std::string> Abandon();

 private:
  const std::string master_;
  const InstallLockOptions lockOptions_;
  InstallLock lock_;
  mutable std::mutex mutex_;  // guards the lists: Abandon may run on another thread
  std::vector<std::string> folders_;
  std::vector<std::string> downloads_;
  std::vector<std::string> published_;
};

}  // namespace qv::install
