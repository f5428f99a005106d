#include "update/entry_install.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/layout.h"
#include "common/log.h"
#include "common/set_aside.h"
#include "install/runtime_ready.h"
#include "update/release_archive.h"

namespace qv::update {

namespace {

// The archive of `e` into `path` from one place, whole and with the digest
// the release names; false (logged, nothing left) otherwise.
bool FetchEntryFrom(const std::string& url, const ReleaseEntry& e, const std::string& path) {
  std::string what = What(e);
  // What a cut update left is fetched anew: only a whole, checked file is
  // ever extracted.
  unlink(path.c_str());
  LogLine("[Update] Fetching %s from %s (%lld bytes)\n", what.c_str(), url.c_str(),
          static_cast<long long>(e.length));
  std::string error;
  if (!FetchReleaseArchive(url, path, e, error)) {
    LogLine("[Update] Refusing %s: %s\n", what.c_str(), error.c_str());
    return false;
  }
  return true;
}

// Readies a runtime the updater extracted into `temp` as an install does
// before its final name; the certificate store is the newest installed
// component's.
void ReadyUpdatedRuntime(const std::string& master, const std::string& temp) {
  install::ReadyRuntime(temp, nullptr);
  std::string caCerts;
  if (std::optional<std::string> component = PickFolder(master, layout::kComponentName)) {
    caCerts = PathJoin(master, {*component, "cacerts"});
  }
  install::SealRuntime(temp, caCerts, false);
}

}  // namespace

int64_t InstalledVersion(const std::string& master, const std::string& name) {
  std::optional<std::string> entry = PickStartableFolder(master, name);
  return entry ? layout::FolderVersion(*entry) : -1;
}

std::string InstalledName(const ReleaseEntry& e) {
  return e.role == ReleaseRole::kComponent ? layout::kComponentName : e.name;
}

std::string What(const ReleaseEntry& e) {
  return std::string(RoleName(e.role)) + " " + e.name + " " + std::to_string(e.version);
}

bool FetchEntry(const UpdaterSettings& s, const Release& release, const ReleaseEntry& e,
                const std::string& path) {
  std::vector<std::string> urls = ArchiveUrls(release, e, s.updateUrl);
  for (size_t i = 0; i < urls.size(); ++i) {
    if (FetchEntryFrom(urls[i], e, path)) return true;
    if (i + 1 < urls.size()) {
      LogLine("[Update] Trying the next place for %s: %s\n", What(e).c_str(), urls[i + 1].c_str());
    }
  }
  return false;
}

Status InstallEntry(install::Installation& installation, const ReleaseEntry& e,
                    const std::string& path, const ExtractOptions& extract) {
  std::string what = What(e);
  const std::string& master = installation.masterFolder();
  std::string temp;
  if (Status made = installation.NewFolder(temp); !made.ok()) {
    LogLine("[Update] Cannot create a temporary folder in %s (%s)\n", master.c_str(),
            strerror(errno));
    return made;
  }
  LogLine("[Update] Extracting %s into %s\n", what.c_str(), temp.c_str());
  if (Status extracted = installation.Extract(path, temp, &extract); !extracted.ok()) {
    // Removed before the line is written: on a full disk, what was
    // extracted holds the room the log needs to say why.
    installation.Discard(temp);
    LogLine("[Update] Refusing %s: the archive does not extract\n", what.c_str());
    return extracted;
  }
  std::string final = VersionFolderPath(master, InstalledName(e), e.version);
  Status published;
  if (e.role == ReleaseRole::kRuntime) {
    // A runtime is installed as the wrapper's first install leaves one: the
    // bundle under ".plugin", which then gives the plain folder its name.
    ReadyUpdatedRuntime(master, temp);
    published = installation.PublishRuntime(temp, final);
    final += layout::kRuntimeBundleSuffix;
  } else if (e.role == ReleaseRole::kComponent) {
    // The modes the wrapper's install gives a component: its LZMA tool
    // executable, the folder 755, every other file as it was extracted.
    ChMod755(PathJoin(temp, {layout::kLzmaToolName}));
    ChMod755(temp);
    published = installation.Publish(temp, final);
  } else {
    ChModTreeExec(temp);
    published = installation.Publish(temp, final);
  }
  if (!published.ok()) return published;
  LogLine("[Update] Installed %s as %s\n", what.c_str(), final.c_str());
  return Status::Ok();
}

}  // namespace qv::update
