#include "update/critical_update.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/layout.h"
#include "common/log.h"
#include "common/set_aside.h"
#include "integrity/signing.h"
#include "update/update_state.h"

namespace qv::update {

std::optional<CriticalUpdate> PendingCriticalUpdate(const UpdaterSettings& s) {
  std::optional<std::string> kept =
      ReadMasterFile(s.masterFolder, kCachedReleaseFile, kReleaseFileLimit);
  // Most releases have no critical record: a start does not check a
  // signature for nothing.
  if (!kept || kept->find("\ncritical ") == std::string::npos) return std::nullopt;
  std::vector<uint8_t> der(s.publicKeyHex.size() / 2 + 2);
  int n = HexToBytes(der, s.publicKeyHex);
  RsaKeyPtr key = n > 0 ? ImportPublicKey(der.data(), static_cast<size_t>(n)) : nullptr;
  Release release;
  std::string error;
  // The file is the updater's, yet it is read as if it came from the
  // server: only a signed, current release can hold a start up.
  if (!key || !ReadRelease({reinterpret_cast<const uint8_t*>(kept->data()), kept->size()},
                           key.get(), release, error)) {
    LogLine("[Update] Refusing the kept release file: %s\n", error.c_str());
    return std::nullopt;
  }
  if (release.rollout.critical == 0 || release.appName != s.appName) return std::nullopt;
  UpdateState state = ReadUpdateState(s.masterFolder);
  if (release.serial < state.highestSerial || release.expires <= time(nullptr)) {
    return std::nullopt;
  }
  std::optional<std::string> runs = PickStartableFolder(s.masterFolder, s.appName);
  if (!runs) return std::nullopt;
  CriticalUpdate update;
  update.installed = layout::FolderVersion(*runs);
  update.critical = release.rollout.critical;
  update.entry = *release.Find(ReleaseRole::kApplication);
  std::vector<SetAsideVersion> setAside = ReadSetAside(s.masterFolder);
  if (update.installed >= update.critical || update.entry.version <= update.installed ||
      IsSetAside(setAside, s.appName, update.entry.version)) {
    return std::nullopt;
  }
  return update;
}

bool InstallCriticalUpdate(const std::string& program, UpdaterSettings s,
                           const CriticalUpdate& update, const std::function<void(int)>& progress) {
  s.startPid = 0;  // nothing to hand over first: install at once
  pid_t pid = 0;
  std::string error;
  if (!StartUpdaterProcess(program, s, error, &pid)) {
    LogLine("[Update] %s\n", error.c_str());
    return false;
  }
  // The updater fetches the archive into "<file>.<its pid>": its size is
  // how far the download has come.
  std::string download =
      PathJoin(s.masterFolder, {kUpdatesFolder, update.entry.file + "." + std::to_string(pid)});
  int shown = -1;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    struct stat st {};
    if (stat(download.c_str(), &st) == 0 && update.entry.length > 0) {
      int percent =
          static_cast<int>(std::min<int64_t>(100, st.st_size * 100 / update.entry.length));
      if (percent != shown) progress(shown = percent);
    }
    usleep(50000);
  }
  std::optional<std::string> runs = PickStartableFolder(s.masterFolder, s.appName);
  bool installed = runs && layout::FolderVersion(*runs) >= update.entry.version;
  if (installed) progress(100);
  return installed;
}

}  // namespace qv::update
