#include "runtime/app_class_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/fd.h"
#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/log.h"
#include "platform/child_process.h"
#include "runtime/app_class_data_boot.h"
#include "runtime/class_data_options.h"
#include "runtime/class_path_view.h"

namespace qv {

namespace {

// ------------------------------------------------------------ Settings

// Written before the launch, read by it.
std::atomic<bool> gWanted{true};

constexpr char kOffRecord[] = "off";
constexpr char kArchiveSuffix[] = ".jsa";
// What the dump writes before it is finished, and the lock its process
// holds until it ends: "<key>.jsa.tmp", "<key>.lock".
constexpr char kDumpSuffix[] = ".jsa.tmp";
constexpr char kLockSuffix[] = ".lock";
// The classes a start loaded: "<key>.classlist" once its start has ended,
// "<key>.classlist.tmp-<pid>" while the process <pid> records it.
constexpr char kListSuffix[] = ".classlist";
constexpr char kTempMarker[] = ".tmp-";
// The first four bytes of a static archive as the JVM writes them (Java 13
// and later). The JVM writes its header, which starts with them, last, once
// every region is in the file: a file without them was not written whole.
constexpr uint32_t kStaticArchiveMagic = 0xf00baba2;
// The header's own page: a file no larger holds no classes.
constexpr off_t kHeaderBytes = 4096;
constexpr int kFirstJavaWithAppClassData = 13;

const char* const kQuietOption = "-Xlog:cds*=off";

// ------------------------------------------------------------- Hashing

// FNV-1a: the key only has to tell class paths apart, not resist anyone.
uint64_t KeyHash(const std::string& text, uint64_t hash = 0xcbf29ce484222325ull) {
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
  return hash;
}

uint64_t Rotl(uint64_t v, int r) {
  return (v << r) | (v >> (64 - r));
}

// A digest that tells a damaged archive from the one written: four
// independent lanes of multiply-rotate over 64-bit words, so that hashing
// the archive at every start costs a few milliseconds. Damage, not an
// adversary, is what it guards against: whoever can write the master folder
// can change the application's jars as well.
class Digest {
 public:
  void Update(const unsigned char* data, size_t size) {
    total_ += size;
    if (pendingSize_ > 0) {
      size_t take = std::min(size, sizeof pending_ - pendingSize_);
      memcpy(pending_ + pendingSize_, data, take);
      pendingSize_ += take;
      data += take;
      size -= take;
      if (pendingSize_ < sizeof pending_) return;
      Block(pending_);
      pendingSize_ = 0;
    }
    for (; size >= sizeof pending_; data += sizeof pending_, size -= sizeof pending_) Block(data);
    memcpy(pending_, data, size);
    pendingSize_ = size;
  }
  uint64_t Final() {
    uint64_t h =
        Rotl(lanes_[0], 1) + Rotl(lanes_[1], 7) + Rotl(lanes_[2], 12) + Rotl(lanes_[3], 18);
    for (size_t i = 0; i < pendingSize_; ++i) h = (h ^ pending_[i]) * kP1;
    h ^= total_;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    return h;
  }

 private:
  static constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
  static constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
  void Block(const unsigned char* block) {
    for (int i = 0; i < 4; ++i) {
      uint64_t word;
      memcpy(&word, block + 8 * i, 8);
      lanes_[i] = Rotl(lanes_[i] + word * kP2, 31) * kP1;
    }
  }
  uint64_t lanes_[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
  unsigned char pending_[32];
  size_t pendingSize_ = 0;
  uint64_t total_ = 0;
};

// The digest of the open file's bytes, or std::nullopt on a read error.
std::optional<uint64_t> DigestOf(int fd) {
  std::vector<unsigned char> buffer(1 << 20);
  Digest digest;
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return digest.Final();
    digest.Update(buffer.data(), static_cast<size_t>(got));
  }
}

std::string Hex16(uint64_t value) {
  char text[17];
  snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

// -------------------------------------------------------- The runtime

// The feature version in the runtime's release file (JAVA_VERSION="17.0.1"
// gives 17, "1.8.0_292" gives 8), or 0 when it cannot be read.
int RuntimeFeatureVersion(const std::string& runtimeFolder) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(
      fopen(PathJoin(runtimeFolder, {"release"}).c_str(), "rb"), fclose);
  if (!file) return 0;
  char line[512];
  while (fgets(line, sizeof line, file.get())) {
    const char* value = nullptr;
    if (strncmp(line, "JAVA_VERSION=\"", 14) == 0) value = line + 14;
    if (!value) continue;
    int major = atoi(value);
    if (major == 1 && value[1] == '.') major = atoi(value + 2);
    return major;
  }
  return 0;
}

bool HasPrefix(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool HasSuffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The later of a file's modification and status-change times, in
// nanoseconds; 0 when it cannot be read. The change time counts because an
// extraction may give a file an older modification time than it has.
int64_t ChangedAt(const struct stat& st) {
  int64_t modified = st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
  int64_t changed = st.st_ctim.tv_sec * 1000000000ll + st.st_ctim.tv_nsec;
  return std::max(modified, changed);
}

// ------------------------------------------------------ The recording

// The list this process's JVM writes as it loads classes. Set by the
// launching thread before the JVM is made; taken by the exit step.
struct Recording {
  std::mutex lock;
  std::string temporary;
  std::string finished;
};
// Made before the exit step is registered, so it is destroyed after the
// step has run.
Recording& TheRecording() {
  static Recording recording;
  return recording;
}

// Runs when the process ends: the list is complete, and gets the name a
// later start takes it by. A process that is killed leaves its list under
// the temporary name, which a later start takes once the process is gone.
void FinishRecording() {
  Recording& recording = TheRecording();
  std::lock_guard<std::mutex> hold(recording.lock);
  if (recording.temporary.empty()) return;
  rename(recording.temporary.c_str(), recording.finished.c_str());
  recording.temporary.clear();
}

// Whether the process `pid` may still be running.
bool MayRun(long pid) {
  return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

// Temporary archives of earlier versions of this code (written by a
// start's own JVM) and boot jars half written, whose process is gone.
void RemoveLeftovers(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  for (std::string marker : {std::string(kArchiveSuffix) + kTempMarker, std::string(".jar.qvnew-")}) {
    rewinddir(dir);
    while (dirent* entry = readdir(dir)) {
      const char* found = strstr(entry->d_name, marker.c_str());
      if (!found || MayRun(strtol(found + marker.size(), nullptr, 10))) continue;
      unlinkat(dirfd(dir), entry->d_name, 0);
    }
  }
  closedir(dir);
}

// Removes the archives of `key` other than `keep`.
void RemoveOtherArchives(const std::string& folder, const std::string& key,
                         const std::string& keep) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (HasPrefix(name, key + "-") && name != keep) unlinkat(dirfd(dir), name.c_str(), 0);
  }
  closedir(dir);
}

// What a start found of the list of `key`.
enum class ListState { kNone, kRecording, kFinished };

// The state of the key's list: a finished one, or one whose recording
// process is gone, which is cut back to its last whole line (a process
// killed or a disk run full mid-line) and renamed as finished.
ListState FindList(const std::string& folder, const std::string& key) {
  std::string finished = PathJoin(folder, {key + kListSuffix});
  struct stat st {};
  if (lstat(finished.c_str(), &st) == 0) return ListState::kFinished;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return ListState::kNone;
  std::string prefix = key + kListSuffix + kTempMarker;
  std::string ended;
  ListState state = ListState::kNone;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (!HasPrefix(name, prefix)) continue;
    if (MayRun(strtol(name.c_str() + prefix.size(), nullptr, 10))) {
      state = ListState::kRecording;
    } else if (ended.empty()) {
      ended = name;
    } else {
      unlinkat(dirfd(dir), name.c_str(), 0);
    }
  }
  closedir(dir);
  if (state == ListState::kRecording || ended.empty()) return state;
  std::string path = PathJoin(folder, {ended});
  Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    unlink(path.c_str());
    return ListState::kNone;
  }
  off_t whole = st.st_size;
  char last = '\n';
  while (whole > 0 && (pread(fd.get(), &last, 1, whole - 1) != 1 || last != '\n')) --whole;
  if ((whole != st.st_size && ftruncate(fd.get(), whole) != 0) ||
      rename(path.c_str(), finished.c_str()) != 0) {
    unlink(path.c_str());
    return ListState::kNone;
  }
  LogLine("[ClassData] Took the list of %s, whose start has ended\n", ended.c_str());
  return ListState::kFinished;
}

// Gives the dump that ran under the key's lock (`lock`, held) its final
// name: when it is whole, it is hashed, flushed to disk and renamed to
// "<key>-<digest>.jsa", and the key's other archives are removed;
// otherwise it is removed (a JVM whose dump fails removes it itself). The
// list it was made from goes either way, so a failed dump is recorded
// again rather than tried forever. A dump marks the lock file while it may
// run; nothing is done when no mark is there.
void FinishDump(const std::string& folder, const std::string& key, int lock) {
  struct stat st {};
  if (fstat(lock, &st) != 0 || st.st_size == 0) return;
  if (ftruncate(lock, 0) != 0) return;
  unlink(PathJoin(folder, {key + kListSuffix}).c_str());
  std::string temporary = PathJoin(folder, {key + kDumpSuffix});
  Fd fd(open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  uint32_t magic = 0;
  std::optional<uint64_t> digest;
  if (fd.get() >= 0 && pread(fd.get(), &magic, sizeof magic, 0) == sizeof magic &&
      magic == kStaticArchiveMagic && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size > kHeaderBytes) {
    digest = DigestOf(fd.get());
  }
  if (!digest || fdatasync(fd.get()) != 0) {
    LogLine("[ClassData] No archive from %s%s: its dump did not finish\n", key.c_str(),
            kDumpSuffix);
    unlink(temporary.c_str());
    return;
  }
  std::string name = key + "-" + Hex16(*digest) + kArchiveSuffix;
  if (rename(temporary.c_str(), PathJoin(folder, {name}).c_str()) != 0) {
    unlink(temporary.c_str());
    return;
  }
  LogLine("[ClassData] Finished %s\n", name.c_str());
  RemoveOtherArchives(folder, key, name);
}

// Starts the dump of the key's finished list into "<key>.jsa.tmp": the
// runtime's own `java -Xshare:dump`, a static archive that holds the
// runtime's classes too (so it needs no archive of the runtime's), made in
// the background at the lowest priority, never waited for. The dump gets
// `lock` (held) and holds it until it ends.
void StartDump(const std::string& folder, const std::string& key, const std::string& runtimeFolder,
               const std::vector<std::string>& classPath, const std::string& bootOption,
               int lock) {
  std::string temporary = PathJoin(folder, {key + kDumpSuffix});
  unlink(temporary.c_str());
  std::string joined;
  for (const std::string& entry : classPath) joined += (joined.empty() ? "" : ":") + entry;
  std::vector<std::string> args = {
      PathJoin(runtimeFolder, {"bin", "java"}),
      "-Xshare:dump",
      "-Xlog:disable",
      "-XX:SharedClassListFile=" + PathJoin(folder, {key + kListSuffix}),
      "-XX:SharedArchiveFile=" + temporary,
      "-cp",
      joined};
  // The archive holds the boot class path it was made with.
  if (!bootOption.empty()) args.insert(args.begin() + 1, bootOption);
  platform::ChildOptions dump;
  dump.args = std::move(args);
  // It reads nothing and writes nowhere; in a group of its own, what the
  // terminal sends the application's group (an interrupt) does not end it.
  dump.input = dump.output = dump.errors = platform::ChildStream::kNull;
  dump.ownProcessGroup = true;
  dump.lowPriority = true;
  dump.keepFds = {lock};
  // The mark FinishDump looks for, made before the dump may run.
  bool marked = pwrite(lock, "1", 1, 0) == 1;
  if (!marked || !platform::StartChild(dump).started()) {
    if (marked && ftruncate(lock, 0) != 0) unlink(PathJoin(folder, {key + kListSuffix}).c_str());
    LogLine("[ClassData] None: the dump of %s could not be started\n", temporary.c_str());
  } else {
    LogLine("[ClassData] Making %s in the background\n", temporary.c_str());
  }
}

// The usable archive of `key` in `folder`: the one whose bytes match the
// digest in its name and that is newer than everything it was made from
// (`madeFrom`, the latest change among them). Others of the key are
// removed.
std::optional<std::string> UsableArchive(const std::string& folder, const std::string& key,
                                         int64_t madeFrom) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  std::vector<std::string> useless;
  std::string prefix = key + "-";
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (!HasPrefix(name, prefix)) continue;
    if (name.size() != prefix.size() + 16 + strlen(kArchiveSuffix) ||
        !HasSuffix(name, kArchiveSuffix) || found) {
      useless.push_back(name);
      continue;
    }
    Fd fd(openat(dirfd(dir), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    bool whole = fd.get() >= 0 && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                 ChangedAt(st) > madeFrom;
    if (whole) {
      std::optional<uint64_t> digest = DigestOf(fd.get());
      whole = digest && Hex16(*digest) == name.substr(prefix.size(), 16);
    }
    if (whole) {
      found = PathJoin(folder, {name});
    } else {
      useless.push_back(name);
    }
  }
  for (const std::string& name : useless) {
    LogLine("[ClassData] Removing %s: damaged or older than what it was made from\n", name.c_str());
    unlinkat(dirfd(dir), name.c_str(), 0);
  }
  closedir(dir);
  return found;
}

// `options` led by the boot class path option, when there is one.
std::vector<std::string> WithBoot(const std::string& bootOption, std::vector<std::string> options) {
  if (!bootOption.empty()) options.insert(options.begin(), bootOption);
  return options;
}

}  // namespace

void FinishAppClassData() {
  FinishRecording();
}

void SetAppClassDataWanted(bool wanted) {
  gWanted.store(wanted);
}

bool AppClassDataWanted() {
  return gWanted.load();
}

std::vector<std::string> AppClassDataOptions(const AppClassDataStart& start,
                                             std::vector<std::string>* jvmClassPath) {
  if (jvmClassPath) *jvmClassPath = start.classPath;
  std::string folder = PathJoin(start.masterFolder, {kAppClassDataFolder});
  std::string offRecord = PathJoin(folder, {kOffRecord});
  if (start.wanted == false) {
    if (!FileExists(offRecord)) {
      RemoveTree(folder);
      EnsureFolder(folder);
      ReplaceFileWhole(offRecord, "app_class_data=false\n", 0644);
    }
    LogLine("[ClassData] Off (the dynamic property %s)\n", kAppClassDataProperty);
    return {};
  }
  if (start.wanted == true) {
    unlink(offRecord.c_str());
  } else if (FileExists(offRecord)) {
    LogLine("[ClassData] Off (recorded in %s)\n", offRecord.c_str());
    return {};
  }
  if (std::optional<std::string> refused = ClassDataOptionsRefuse(start.jvmOptions)) {
    LogLine("[ClassData] None: %s\n", refused->c_str());
    return {};
  }
  int feature = RuntimeFeatureVersion(start.runtimeFolder);
  if (feature < kFirstJavaWithAppClassData) {
    LogLine("[ClassData] None: the runtime is Java %d\n", feature);
    return {};
  }
  // Everything the archive is made from: the runtime's classes and JVM,
  // and the class path. Its key names them; its age must be past their
  // changes (of a link or of what it leads to).
  struct stat st {};
  int64_t madeFrom = 0;
  for (const char* part : {"modules", "server/libjvm.so"}) {
    std::string path = PathJoin(start.runtimeFolder, {"lib", part});
    if (lstat(path.c_str(), &st) == 0) madeFrom = std::max(madeFrom, ChangedAt(st));
    if (stat(path.c_str(), &st) == 0) madeFrom = std::max(madeFrom, ChangedAt(st));
  }
  uint64_t key = KeyHash(start.runtimeFolder);
  // The archive holds the class path as the JVM is given it, and is used
  // only with that same class path.
  bool policy = std::any_of(start.jvmOptions.begin(), start.jvmOptions.end(), [](const auto& o) {
    return HasPrefix(o, "-Djava.security.manager") || HasPrefix(o, "-Djava.security.policy");
  });
  std::vector<std::string> classPath =
      policy ? start.classPath
             : ViewOfClassPath(start.viewFolder, start.masterFolder, start.classPath)
                   .value_or(start.classPath);
  for (const std::string& entry : classPath) {
    if (entry.empty() || entry[0] != '/' || stat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      LogLine("[ClassData] None: class path entry %s is not a file\n", entry.c_str());
      return {};
    }
    madeFrom = std::max(madeFrom, ChangedAt(st));
    key = KeyHash(entry, KeyHash(std::string(1, '\0'), key));
  }
  if (EnsureFolder(folder) != 0) return {};
  if (std::optional<std::string> refused = UntrustedFolderReason(folder)) {
    LogLine("[ClassData] None: %s: %s\n", folder.c_str(), refused->c_str());
    return {};
  }
  // The boot folder reaches the JVM as a jar, which the archive then holds.
  std::string bootOption;
  if (!start.bootFolder.empty()) {
    std::string why;
    std::optional<std::string> jar = BootClassesJar(folder, start.bootFolder, why);
    if (!jar) {
      LogLine("[ClassData] None: the boot folder's jar: %s\n", why.c_str());
      return {};
    }
    if (stat(jar->c_str(), &st) == 0) madeFrom = std::max(madeFrom, ChangedAt(st));
    key = KeyHash(*jar, KeyHash(std::string(1, '\1'), key));
    bootOption = "-Xbootclasspath/a:" + *jar;
  }
  std::string keyText = Hex16(key);
  // The key's lock: held by a dump while it runs, and by a start while it
  // looks at and changes what the key has.
  Fd lock(open(PathJoin(folder, {keyText + kLockSuffix}).c_str(),
               O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) {
    LogLine("[ClassData] None: %s%s cannot be opened: %s\n", keyText.c_str(), kLockSuffix,
            strerror(errno));
    return {};
  }
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    LogLine("[ClassData] None: its archive is being made\n");
    return {};
  }
  // A dump that has ended, whoever started it, is finished by the start
  // that sees it first, and used at once.
  FinishDump(folder, keyText, lock.get());
  if (std::optional<std::string> archive = UsableArchive(folder, keyText, madeFrom)) {
    LogLine("[ClassData] Using %s\n", archive->c_str());
    if (jvmClassPath) *jvmClassPath = classPath;
    return WithBoot(bootOption, {"-XX:SharedArchiveFile=" + *archive, kQuietOption});
  }
  RemoveLeftovers(folder);
  switch (FindList(folder, keyText)) {
    case ListState::kRecording:
      LogLine("[ClassData] None: a start that is still running records its classes\n");
      return {};
    case ListState::kFinished:
      // This start goes without; the dump holds the lock from here on.
      StartDump(folder, keyText, start.runtimeFolder, classPath, bootOption, lock.get());
      return {};
    case ListState::kNone:
      break;
  }

  // Records the classes this start loads: the JVM writes each line as its
  // class loads, so whatever ends the start, what it loaded is there.
  Recording& recording = TheRecording();
  std::lock_guard<std::mutex> hold(recording.lock);
  static bool registered = atexit(FinishAppClassData) == 0;
  if (!registered || !recording.temporary.empty()) return {};
  std::string list =
      PathJoin(folder, {keyText + kListSuffix + kTempMarker + std::to_string(getpid())});
  // Made here, so that the JVM only opens it (a JVM that cannot open it
  // says so on the application's output).
  if (Fd made(open(list.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
      made.get() < 0) {
    LogLine("[ClassData] None: %s cannot be made: %s\n", list.c_str(), strerror(errno));
    return {};
  }
  recording.temporary = list;
  recording.finished = PathJoin(folder, {keyText + kListSuffix});
  LogLine("[ClassData] Recording the classes this start loads in %s\n", list.c_str());
  if (jvmClassPath) *jvmClassPath = classPath;
  return WithBoot(bootOption, {"-XX:DumpLoadedClassList=" + list, kQuietOption});
}

}  // namespace qv
