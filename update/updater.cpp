#include "update/updater.h"
#include "common/layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/log.h"
#include "common/set_aside.h"
#include "install/installation.h"
#include "install/runtime_ready.h"
#include "integrity/signature.h"
#include "integrity/signing.h"
#include "launch/start_trial.h"
#include "net/retry_rules.h"
#include "platform/child_process.h"
#include "runtime/app_class_data.h"
#include "stream/ring_buffer.h"
#include "update/bucket.h"
#include "update/delta_update.h"
#include "update/entry_install.h"
#include "update/fetch.h"
#include "update/key_chain.h"
#include "update/old_versions.h"
#include "update/release_archive.h"
#include "update/release_file.h"
#include "update/update_decision.h"
#include "update/update_state.h"

namespace qv::update {

namespace {

constexpr const char* kUpdaterLogFile = "Updater.log";
// Locked by the updater that runs (HoldUpdaterLock).
constexpr const char* kUpdaterLockFile = "QVUpdater.lock";
constexpr off_t kUpdaterLogLimit = 1 << 20;

// Returns once process `pid` has ended or, with `handOverFd`, once the
// pipe's other end has been closed (the start handed over, or ended).
void WaitForHandOver(long pid, int handOverFd) {
  if (pid <= 0) return;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd >= 0 || handOverFd >= 0) {
    Fd owned(fd);
    pollfd p[2] = {{fd, POLLIN, 0}, {handOverFd, POLLIN, 0}};
    while (poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  while (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) usleep(200000);
}

// What is installed here, as the decision counts it.
InstalledVersions Installed(const UpdaterSettings& s) {
  InstalledVersions installed;
  installed.setAside = SetAsideVersionsOf(ReadSetAside(s.masterFolder), s.appName);
  installed.application = InstalledVersion(s.masterFolder, s.appName);
  installed.component = InstalledVersion(s.masterFolder, kComponentName);
  installed.runtime = InstalledVersion(s.masterFolder, s.runtimeName);
  return installed;
}

bool ReleaseRollsOut(const Release& release) {
  for (const ReleaseEntry& e : release.entries) {
    if (release.rollout.ShareOf(e.role) < 100) return true;
  }
  return false;
}

// Adds the application versions `release` pulls to those this machine
// does not start. A mark stays once taken: a later release that no longer
// names it (the publisher drops the marks below a version everyone is
// offered) never makes a pulled version start here again. True when the
// list grew.
bool KeepPulled(const UpdaterSettings& s, const Release& release) {
  if (release.rollout.pulled.empty()) return false;
  InstallLock lock;
  bool waited = false;
  lock.Acquire(s.masterFolder, &waited);
  std::vector<SetAsideVersion> list = ReadSetAside(s.masterFolder);
  bool grew = false;
  for (int64_t version : release.rollout.pulled) {
    SetAsideVersion pulled{SetAsideReason::kPulled, version, s.appName};
    if (std::find(list.begin(), list.end(), pulled) != list.end()) continue;
    list.push_back(pulled);
    grew = true;
    LogLine("[Update] The publisher pulled application %s %lld: it is not started here\n",
            s.appName.c_str(), static_cast<long long>(version));
  }
  if (!grew) return false;
  if (!WriteSetAside(s.masterFolder, list)) {
    LogLine("[Update] Cannot write %s in %s\n", kSetAsideFile, s.masterFolder.c_str());
    return false;
  }
  return true;
}

// The write end of the hand-over pipe of the updater this start started.
int& HandOverWriteEnd() {
  static int fd = -1;
  return fd;
}

// The updater's descriptor for the hand-over pipe.
constexpr int kHandOverFd = 3;

}  // namespace

bool HasUpdateServer(const std::string& updateUrl) {
  return !updateUrl.empty() && !layout::IsNoUpdateServerUrl(updateUrl);
}

bool StartUpdaterProcess(const std::string& program, const UpdaterSettings& s, std::string& error,
                         pid_t* started) {
  // Close-on-exec both: only the updater's own copy of the read end, as
  // kHandOverFd, crosses the exec, and no child of the start holds the
  // write end.
  int pipeFds[2] = {-1, -1};
  bool handOver = s.startPid > 0 && pipe2(pipeFds, O_CLOEXEC) == 0;
  platform::ChildOptions options;
  options.args = {program,
                  kUpdaterSwitch,
                  s.masterFolder,
                  s.appName,
                  s.updateUrl,
                  s.publicKeyHex,
                  s.runtimeName,
                  std::to_string(s.startPid),
                  std::to_string(handOver ? kHandOverFd : -1)};
  options.input = options.output = options.errors = platform::ChildStream::kNull;
  // A session of its own: a terminal closed after the application ends
  // does not end the update.
  options.ownSession = true;
  if (handOver) options.renumberedFds = {{pipeFds[0], kHandOverFd}};
  platform::Child child = platform::StartChild(options);
  if (handOver) close(pipeFds[0]);
  if (!child.started()) {
    if (handOver) close(pipeFds[1]);
    error = std::string("cannot start the updater: ") + strerror(child.error());
    return false;
  }
  if (started) *started = child.pid();
  if (handOver) {
    LetUpdaterInstall();  // one updater a start
    HandOverWriteEnd() = pipeFds[1];
  }
  return true;
}

void LetUpdaterInstall() {
  int& fd = HandOverWriteEnd();
  if (fd >= 0) close(fd);
  fd = -1;
}

bool ReadUpdaterArguments(int argc, char** argv, UpdaterSettings& s) {
  if (argc != 9 || strcmp(argv[1], kUpdaterSwitch) != 0) return false;
  s.masterFolder = argv[2];
  s.appName = argv[3];
  s.updateUrl = argv[4];
  s.publicKeyHex = argv[5];
  s.runtimeName = argv[6];
  s.startPid = strtol(argv[7], nullptr, 10);
  s.handOverFd = static_cast<int>(strtol(argv[8], nullptr, 10));
  // Only a pipe counts: any other descriptor could never hang up.
  struct stat st {};
  if (s.handOverFd < 0 || fstat(s.handOverFd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    s.handOverFd = -1;
  }
  return true;
}

namespace {

int CheckAndInstall(const UpdaterSettings& s);
void RemoveUnusedOldVersions(const UpdaterSettings& s);
void RemoveDeadUpdatersDownloads(const std::string& master);

// The updaters' log, logs/Updater.log: appended to by each updater (so the
// newest run log stays the start's own), started anew past kUpdaterLogLimit.
void OpenUpdaterLog(const std::string& master) {
  std::string logs = PathJoin(master, {"logs"});
  mkdir(master.c_str(), 0755);
  mkdir(logs.c_str(), 0700);
  MakeOwnerOnly(logs);
  std::string path = PathJoin(logs, {kUpdaterLogFile});
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > kUpdaterLogLimit) {
    if (ftruncate(fd, 0) != 0) {
      // Appending still works; the log is only longer.
    }
  }
  if (FILE* file = fdopen(fd, "a")) {
    SetLogFile(file);
  } else {
    close(fd);
  }
}

// Held for as long as this updater runs, so that one updater per master
// folder checks and fetches at a time: every start starts one, and each
// would otherwise fetch the same archives again beside the others. The
// lock is the kernel's on an owner-only file (never through a link), so it
// ends with the process however that ends. The descriptor that holds it,
// or -1 (logged) when another updater holds it or it cannot be had. With
// `wait` (an updater that a start waits for, to install a critical
// version first) it waits for the other one instead: that one may be
// installing the very version, which this one then finds in place.
int HoldUpdaterLock(const std::string& master, bool wait) {
  std::string path = PathJoin(master, {kUpdaterLockFile});
  Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    LogLine("[Update] Cannot open %s (%s); no update\n", path.c_str(), strerror(errno));
    return -1;
  }
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && wait) {
      LogLine("[Update] Another updater for %s is running; waiting for it\n", master.c_str());
      while (flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
      continue;
    }
    if (errno == EWOULDBLOCK) {
      LogLine("[Update] Another updater for %s is running; this one ends\n", master.c_str());
    } else {
      LogLine("[Update] Cannot lock %s (%s); no update\n", path.c_str(), strerror(errno));
    }
    return -1;
  }
  int held = dup(fd.get());
  if (held >= 0) fcntl(held, F_SETFD, FD_CLOEXEC);
  return held;
}

}  // namespace

int RunUpdater(const UpdaterSettings& s) {
  OpenUpdaterLog(s.masterFolder);
  Fd lock(HoldUpdaterLock(s.masterFolder, s.startPid == 0));
  if (lock.get() < 0) {
    LogLine("[Update] Updater done (status %d)\n", 0);
    CloseLog();
    return 0;
  }
  int status = CheckAndInstall(s);
  RemoveUnusedOldVersions(s);
  RemoveDeadUpdatersDownloads(s.masterFolder);
  LogLine("[Update] Updater done (status %d)\n", status);
  CloseLog();
  return status;
}

namespace {

// A random number below `bound` (above 0).
uint64_t RandomBelow(uint64_t bound) {
  uint64_t random = 0;
  if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    random = static_cast<uint64_t>(getpid()) * 2654435761u + static_cast<uint64_t>(time(nullptr));
  }
  return random % bound;
}

// Whether this updater checks now: not while the server's Retry-After
// holds, and, in the background, after a random part of checkJitter.
bool CheckDue(const UpdaterSettings& s, const UpdateState& state) {
  int64_t now = static_cast<int64_t>(time(nullptr));
  if (state.checkNotBefore > now) {
    LogLine(
        "[Update] The server asked for no check before %lld (Retry-After), %lld s from now: "
        "not checking\n",
        static_cast<long long>(state.checkNotBefore),
        static_cast<long long>(state.checkNotBefore - now));
    return false;
  }
  if (s.startPid > 0 && s.checkJitter.count() > 0) {
    uint64_t wait = RandomBelow(static_cast<uint64_t>(s.checkJitter.count()) + 1);
    LogLine("[Update] Checking in %llu ms (a random wait, so that starts spread)\n",
            static_cast<unsigned long long>(wait));
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
  return true;
}

// A server that answers the check 503 or 429 with Retry-After is left alone
// that long by every later updater here, plus up to a quarter more at
// random, so that the clients it turned away do not come back together.
void KeepRetryAfter(const UpdaterSettings& s, const Fetched& fetched, UpdateState& state) {
  if ((fetched.httpStatus != 503 && fetched.httpStatus != 429) || fetched.retryAfter.empty()) {
    return;
  }
  time_t now = time(nullptr);
  long long wait = RetryAfterSeconds(fetched.retryAfter, now);
  if (wait < 0) return;
  wait = std::min(wait, kLongestRetryAfterSeconds);
  wait += static_cast<long long>(RandomBelow(static_cast<uint64_t>(wait / 4 + 1)));
  state.checkNotBefore = static_cast<int64_t>(now) + wait;
  LogLine("[Update] The server asked for a pause (Retry-After: %s): no check for %lld s\n",
          fetched.retryAfter.c_str(), wait);
  WriteUpdateState(s.masterFolder, state);
}

// An entry whose bytes are here: its delta (deltaPath, from the installed
// version `from`), or its full archive at `path` once `fetched`.
struct Ready {
  ReleaseEntry entry;
  std::string path;
  std::string deltaPath;
  int64_t from = 0;
  bool fetched = false;
};

// Installs `r` from its delta or, when that fails for any reason (logged),
// from its full archive, fetched now. False when neither could be had.
bool InstallDelta(install::Installation& installation, const UpdaterSettings& s,
                  const Release& release, Ready& r, const rsa_key* key) {
  const ReleaseEntry& e = r.entry;
  const std::string& master = installation.masterFolder();
  std::string fromFolder = VersionFolderPath(master, InstalledName(e), r.from);
  std::string final = VersionFolderPath(master, InstalledName(e), e.version);
  Status built = InstallFromDelta(installation, e, r.from, fromFolder, r.deltaPath, key, final);
  installation.DropDownload(r.deltaPath);
  if (built.ok()) return true;
  LogLine("[Update] Taking the full archive of %s: %s\n", What(e).c_str(),
          built.message().c_str());
  r.fetched = FetchEntry(s, release, e, r.path);
  return false;
}

int CheckAndInstall(const UpdaterSettings& s) {
  LogLine("[Update] Updater for %s, checking %s\n", s.appName.c_str(), s.updateUrl.c_str());
  std::vector<uint8_t> der(s.publicKeyHex.size() / 2 + 2);
  int n = HexToBytes(der, s.publicKeyHex);
  RsaKeyPtr key = n > 0 ? ImportPublicKey(der.data(), static_cast<size_t>(n)) : nullptr;
  if (!key) {
    LogLine("[Update] No key to check the release with: no update\n");
    return 1;
  }
  UpdateState state = ReadUpdateState(s.masterFolder);
  if (!CheckDue(s, state)) return 0;
  // The release is checked with the keys the chain of trust leads to from
  // the root this folder trusts (the bundle's, or one it handed over to),
  // and each archive with those keys; the other extraction settings are
  // the program's defaults.
  const int64_t now = static_cast<int64_t>(time(nullptr));
  std::vector<unsigned char> bundleRoot(der.begin(), der.begin() + n);
  StoredTrust trust;
  KeyChain chain;
  std::vector<std::string> trustLines;
  std::string error;
  bool chained = LoadKeyChain(s.masterFolder, s.updateUrl, s.appName, bundleRoot, trust, chain,
                              trustLines, error);
  LogLines(trustLines);
  if (!chained) {
    LogLine("[Update] Refusing the key chain: %s\n", error.c_str());
    return 1;
  }
  // What the walk learned holds whatever the release brings: a revocation
  // seen once stays.
  WriteStoredTrust(s.masterFolder, trust);
  ExtractOptions extract = ExtractOptions::Defaults();
  extract.key = key.get();
  extract.alsoKeys = ArchiveKeys(chain);
  const std::string& installedRoot = trust.roots.front();

  std::string cachedPath = PathJoin(s.masterFolder, {kCachedReleaseFile});
  std::optional<std::string> cached =
      ReadMasterFile(s.masterFolder, kCachedReleaseFile, kReleaseFileLimit);
  std::string url = s.updateUrl + ReleaseFileUrlName(s.appName);
  Fetched fetched;
  std::string bytes;
  Release release;
  std::string signer;
  // A second round only after a cached copy failed its check: it asks
  // without conditions.
  for (int round = 0; round < 2; ++round) {
    bool conditional = cached.has_value();
    fetched = FetchSmall(url, kReleaseFileLimit, conditional ? state.etag : "",
                         conditional ? state.lastModified : "");
    if (fetched.status == Fetched::Status::kFailed) {
      LogLine("[Update] No release file: %s\n", fetched.error.c_str());
      KeepRetryAfter(s, fetched, state);
      return fetched.error.find("refused") != std::string::npos ||
                     fetched.error.find("longer") != std::string::npos
                 ? 1
                 : 0;
    }
    bool fromCache = fetched.status == Fetched::Status::kNotModified;
    if (fromCache) {
      LogLine("[Update] The release file is unchanged\n");
      bytes = cached.value_or("");
    } else {
      bytes = fetched.body;
    }
    if (ReadReleaseWithChain({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, chain,
                             now, release, signer, error)) {
      break;
    }
    LogLine("[Update] Refusing the release file: %s\n", error.c_str());
    if (!fromCache) return 1;
    // A copy that fails its check must never be taken again on a 304: it
    // goes with the validators that would have the server answer so.
    LogLine(
        "[Update] The kept release file fails its check; it is dropped and the server asked "
        "again without conditions\n");
    unlink(cachedPath.c_str());
    cached.reset();
    state.etag.clear();
    state.lastModified.clear();
    WriteUpdateState(s.masterFolder, state);
    if (round == 1) return 1;
  }
  if (signer != chain.rootId) {
    LogLine("[Update] The release file is signed by the release key %s\n",
            signer.substr(0, 16).c_str());
  }
  int64_t floor = SerialFloor(state, chain, installedRoot);
  if (floor < state.highestSerial) {
    LogLine(
        "[Update] Serials up to %lld were signed by keys that no longer count; the floor is %lld\n",
        static_cast<long long>(state.highestSerial), static_cast<long long>(floor));
  }
  InstalledVersions installed = Installed(s);
  // The bucket is drawn only once a release rolls something out.
  if (ReleaseRollsOut(release)) installed.bucket = ReadOrMakeBucket(s.masterFolder);
  UpdatePlan plan = DecideUpdate(release, s.appName, s.runtimeName, now, floor, installed);
  // What the publisher pulled is taken only from a release that is acted
  // on; a version it pulls is no longer the installed one, so the
  // decision is made again without it.
  if (plan.trusted && KeepPulled(s, release)) {
    std::optional<uint64_t> bucket = installed.bucket;
    installed = Installed(s);
    installed.bucket = bucket;
    plan = DecideUpdate(release, s.appName, s.runtimeName, now, floor, installed);
  }
  LogLines(plan.lines);
  if (!plan.trusted) return 1;
  PinSerial(state, chain, installedRoot, signer, release.serial);
  state.checkNotBefore = 0;
  if (fetched.status == Fetched::Status::kBody) {
    state.etag = fetched.etag;
    state.lastModified = fetched.lastModified;
    ReplaceFileWhole(cachedPath, bytes, 0644);
  }
  WriteUpdateState(s.masterFolder, state);
  int status = 0;
  std::string downloads = PathJoin(s.masterFolder, {kUpdatesFolder});
  mkdir(downloads.c_str(), 0700);
  // Owns the downloads from here on, and whatever it makes: on every way
  // out, a failure included, nothing of this update is left behind.
  install::Installation installation(s.masterFolder, s.lock);
  // A delta from the installed version travels instead of the archive where
  // the server offers one; the archive stays the way back.
  std::optional<DeltaList> deltas;
  if (std::any_of(plan.install.begin(), plan.install.end(), [&](const ReleaseEntry& e) {
        return TakesDeltas(e) && InstalledVersion(s.masterFolder, InstalledName(e)) > 0;
      })) {
    deltas = FetchDeltaList(s.updateUrl, release, key.get());
  }
  std::vector<Ready> ready;
  for (const ReleaseEntry& e : plan.install) {
    std::string path = PathJoin(downloads, {e.file + "." + std::to_string(getpid())});
    installation.OwnDownload(path);
    int64_t from = InstalledVersion(s.masterFolder, InstalledName(e));
    const DeltaEntry* d =
        deltas && TakesDeltas(e) ? deltas->Find(e.role, e.name, from, e.version) : nullptr;
    if (deltas && TakesDeltas(e) && from > 0 && !d) {
      LogLine("[Update] No delta of %s from the installed version %lld: taking the full archive\n",
              What(e).c_str(), static_cast<long long>(from));
    }
    if (d) {
      ReleaseEntry asDelta = DeltaAsEntry(e, *d);
      std::string deltaPath = PathJoin(downloads, {d->file + "." + std::to_string(getpid())});
      installation.OwnDownload(deltaPath);
      LogLine("[Update] Taking the delta of %s from version %lld (%lld bytes, the full archive "
              "%lld)\n",
              What(e).c_str(), static_cast<long long>(from), static_cast<long long>(d->length),
              static_cast<long long>(e.length));
      if (FetchEntry(s, release, asDelta, deltaPath)) {
        ready.push_back({e, path, deltaPath, from, false});
        continue;
      }
      LogLine("[Update] Taking the full archive of %s: its delta could not be had\n",
              What(e).c_str());
    }
    if (FetchEntry(s, release, e, path)) {
      ready.push_back({e, path, "", 0, true});
    } else {
      status = 1;
    }
  }
  if (ready.empty()) return status;
  if (s.startPid > 0) {
    LogLine("[Update] Waiting for the start %ld to hand over or end\n", s.startPid);
  }
  WaitForHandOver(s.startPid, s.handOverFd);
  if (!installation.Lock().ok()) {
    LogLine("[Update] Another install into %s did not finish in time; nothing is installed\n",
            s.masterFolder.c_str());
    return 1;
  }
  for (Ready& r : ready) {
    const ReleaseEntry& e = r.entry;
    const std::string& path = r.path;
    // Another updater may have installed it meanwhile.
    if (InstalledVersion(s.masterFolder, InstalledName(e)) >= e.version) {
      LogLine("[Update] %s is installed already\n", What(e).c_str());
    } else if (!r.fetched && InstallDelta(installation, s, release, r, key.get())) {
      // Built from the installed version and its delta.
    } else if (!r.fetched) {
      status = 1;
    } else if (Status installed = InstallEntry(installation, e, path, extract); !installed.ok()) {
      status = 1;
      // A full disk or a refused archive: the rest would meet the same.
      if (installed.endsTheRun()) break;
    }
    installation.DropDownload(path);
    if (!r.deltaPath.empty()) installation.DropDownload(r.deltaPath);
  }
  return status;
}

// The version a start goes back to should the newest one that may start
// fail its starts, while that one is on trial (launch/start_trial.h); -1
// when none is needed.
long WayBack(const std::string& master, const std::string& name) {
  std::optional<std::string> folder = PickStartableFolder(master, name);
  long newest = folder ? layout::FolderVersion(*folder) : -1;
  if (newest < 0 || !OnTrial(ReadStartTrial(master), newest)) return -1;
  return WayBackFrom(master, name, newest, SetAsideVersionsOf(ReadSetAside(master), name));
}

// A download is "<file>.<pid>" of the updater fetching it; one whose
// updater is gone was cut (a kill, a power cut) and is never used again.
void RemoveDeadUpdatersDownloads(const std::string& master) {
  std::string downloads = PathJoin(master, {kUpdatesFolder});
  DIR* dir = opendir(downloads.c_str());
  if (!dir) return;
  std::vector<std::string> dead;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot + 1 == name.size() ||
        name.find_first_not_of("0123456789", dot + 1) != std::string::npos) {
      continue;
    }
    long pid = strtol(name.c_str() + dot + 1, nullptr, 10);
    if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      dead.push_back(PathJoin(downloads, {name}));
    }
  }
  closedir(dir);
  for (const std::string& path : dead) {
    if (unlink(path.c_str()) == 0) LogLine("[Update] Removed the cut download %s\n", path.c_str());
  }
}

// Old versions go at every check, not only after an install: one that a
// running application kept goes once that application has ended.
void RemoveUnusedOldVersions(const UpdaterSettings& s) {
  std::vector<std::string> names;
  for (const std::string& name : {s.appName, std::string(kComponentName), s.runtimeName}) {
    if (!name.empty() && HasOldVersions(s.masterFolder, name)) names.push_back(name);
  }
  if (names.empty()) return;
  InstallLock lock;
  bool waited = false;
  lock.Acquire(s.masterFolder, &waited);
  for (const std::string& name : names) {
    RemoveOldVersions(s.masterFolder, name, ClassPathViewFolder(s.masterFolder), kKeptVersions,
                      name == s.appName ? WayBack(s.masterFolder, name) : -1);
  }
}

}  // namespace

}  // namespace qv::update
