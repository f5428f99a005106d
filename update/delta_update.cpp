#include "update/delta_update.h"

#include "common/fs.h"
#include "common/helpers.h"
#include "common/layout.h"
#include "common/log.h"
#include "delta/delta_reader.h"
#include "update/entry_install.h"
#include "update/fetch.h"

namespace qv::update {

std::optional<DeltaList> FetchDeltaList(const std::string& updateUrl, const Release& release,
                                        const rsa_key* key) {
  std::string url = updateUrl + DeltaListUrlName(release.appName);
  Fetched fetched = FetchSmall(url, kDeltaListLimit, "", "");
  if (fetched.status != Fetched::Status::kBody) {
    LogLine("[Update] No delta list, taking full archives: %s\n",
            fetched.error.empty() ? "no answer" : fetched.error.c_str());
    return std::nullopt;
  }
  DeltaList list;
  std::string error;
  if (!ReadDeltaList({reinterpret_cast<const uint8_t*>(fetched.body.data()), fetched.body.size()},
                     key, list, error)) {
    LogLine("[Update] Refusing the delta list, taking full archives: %s\n", error.c_str());
    return std::nullopt;
  }
  // A roll-out step re-signs the release file alone, with a higher serial:
  // the list of the publish before it still holds. One of a later release
  // than this one is not this release's.
  if (list.appName != release.appName || list.serial > release.serial) {
    LogLine(
        "[Update] The delta list is of %s serial %lld, not of this release (serial %lld); "
        "taking full archives\n",
        list.appName.c_str(), static_cast<long long>(list.serial),
        static_cast<long long>(release.serial));
    return std::nullopt;
  }
  LogLine("[Update] The delta list offers %zu deltas\n", list.entries.size());
  return list;
}

bool TakesDeltas(const ReleaseEntry& e) {
  return e.role != ReleaseRole::kRuntime;
}

ReleaseEntry DeltaAsEntry(const ReleaseEntry& e, const DeltaEntry& d) {
  ReleaseEntry entry = e;
  entry.length = d.length;
  entry.digest = d.digest;
  entry.file = d.file;
  return entry;
}

Status InstallFromDelta(install::Installation& installation, const ReleaseEntry& e, int64_t from,
                        const std::string& fromFolder, const std::string& path, const rsa_key* key,
                        const std::string& finalPath) {
  std::unique_ptr<delta::DeltaFile> file;
  if (Status opened = delta::DeltaFile::Open(path, key, file); !opened.ok()) return opened;
  std::string temp;
  if (Status made = installation.NewFolder(temp); !made.ok()) return made;
  LogLine("[Update] Building %s from version %lld and its delta into %s\n", What(e).c_str(),
          static_cast<long long>(from), temp.c_str());
  delta::DeltaIdentity expected{RoleName(e.role), e.name, from, e.version};
  Status built = installation.BuildFromDelta(*file, expected, fromFolder, temp);
  if (built.ok()) {
    // The same modes an install from the full archive gives: a component's
    // LZMA tool and folder 755 and its other files as extracted, every file
    // of an application executable.
    if (e.role == ReleaseRole::kComponent) {
      ChMod755(PathJoin(temp, {layout::kLzmaToolName}));
      ChMod755(temp);
    } else {
      ChModTreeExec(temp);
    }
    built = installation.Publish(temp, finalPath);
  }
  if (!built.ok()) {
    installation.Discard(temp);
    return built;
  }
  LogLine("[Update] Installed %s from its delta as %s\n", What(e).c_str(), finalPath.c_str());
  return Status::Ok();
}

}  // namespace qv::update
