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
#include "launch/spawner.h"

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
// A heap larger than this leaves compressed object pointers off, and the
// archive (made with them) cannot be mapped.
constexpr uint64_t kLargestCompressedHeap = 31ull << 30;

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
// start's own JVM) whose process is gone.
void RemoveLeftovers(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::string marker = std::string(kArchiveSuffix) + kTempMarker;
  while (dirent* entry = readdir(dir)) {
    const char* found = strstr(entry->d_name, marker.c_str());
    if (!found || MayRun(strtol(found + marker.size(), nullptr, 10))) continue;
    unlinkat(dirfd(dir), entry->d_name, 0);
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
               const std::vector<std::string>& classPath, int lock) {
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
  std::unique_ptr<Spawner> spawner = CreateSpawner();
  SetSpawnerExe(*spawner, args[0].c_str());
  for (size_t i = 1; i < args.size(); ++i) AddSpawnerArg(*spawner, args[i].c_str());
  // The mark FinishDump looks for, made before the dump may run.
  bool marked = pwrite(lock, "1", 1, 0) == 1;
  if (!marked || runSpawnerInBackground(*spawner, lock) < 0) {
    if (marked && ftruncate(lock, 0) != 0) unlink(PathJoin(folder, {key + kListSuffix}).c_str());
    LogLine("[ClassData] None: the dump of %s could not be started\n", temporary.c_str());
  } else {
    LogLine("[ClassData] Making %s in the background\n", temporary.c_str());
  }
  FreeSpawner(std::move(spawner));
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

// ------------------------------------------------------ The options

// The size in bytes that a heap option's value gives ("40g", "512m"), or 0.
uint64_t HeapBytes(std::string_view value) {
  char* end = nullptr;
  std::string text(value);
  uint64_t amount = strtoull(text.c_str(), &end, 10);
  switch (end && *end ? tolower(static_cast<unsigned char>(*end)) : 0) {
    case 't':
      return amount << 40;
    case 'g':
      return amount << 30;
    case 'm':
      return amount << 20;
    case 'k':
      return amount << 10;
    default:
      return amount;
  }
}

// The words of an environment variable the JVM reads options from.
std::vector<std::string> EnvironmentOptions(const char* name) {
  std::vector<std::string> words;
  const char* value = getenv(name);
  std::string word;
  for (const char* c = value ? value : "";; ++c) {
    if (*c && !isspace(static_cast<unsigned char>(*c))) {
      word += *c;
      continue;
    }
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
    if (!*c) break;
  }
  return words;
}

// Why the options leave no use for the application's class data, or
// std::nullopt. They are read in the JVM's order (the environment's first,
// a later option wins), and an archive the JVM would pass over is not
// given: it would only take the place of the runtime's own.
std::optional<std::string> OptionsRefuse(const std::vector<std::string>& jvmOptions) {
  std::vector<std::string> options = EnvironmentOptions("JAVA_TOOL_OPTIONS");
  for (const std::string& word : EnvironmentOptions("JDK_JAVA_OPTIONS")) options.push_back(word);
  options.insert(options.end(), jvmOptions.begin(), jvmOptions.end());
  std::optional<std::string> unmappable;
  bool compressedOops = true, compressedClasses = true, zgc = false;
  uint64_t heap = 0;
  for (const std::string& option : options) {
    for (const char* own : {"-Xshare", "-XX:SharedArchiveFile", "-XX:ArchiveClassesAtExit",
                            "-XX:SharedClassListFile", "-XX:DumpLoadedClassList"}) {
      if (HasPrefix(option, own))
        return "the options choose class data themselves (" + option + ")";
    }
    // Paths the JVM shares no classes with (a folder, or modules replaced).
    for (const char* other :
         {"-Xbootclasspath", "--patch-module", "--upgrade-module-path", "--limit-modules"}) {
      if (HasPrefix(option, other)) return "the JVM shares no class data with " + option;
    }
    if (option == "-XX:-UseCompressedOops" || option == "-XX:+UseCompressedOops") {
      compressedOops = option[4] == '+';
    } else if (option == "-XX:-UseCompressedClassPointers" ||
               option == "-XX:+UseCompressedClassPointers") {
      compressedClasses = option[4] == '+';
    } else if (option == "-XX:+UseZGC" || option == "-XX:-UseZGC") {
      zgc = option[4] == '+';
    } else if (HasPrefix(option, "-XX:ObjectAlignmentInBytes=") &&
               option != "-XX:ObjectAlignmentInBytes=8") {
      unmappable = option;
    } else if (HasPrefix(option, "-Xmx")) {
      heap = HeapBytes(option.substr(4));
    } else if (HasPrefix(option, "-XX:MaxHeapSize=")) {
      heap = HeapBytes(option.substr(16));
    }
  }
  if (!compressedOops) unmappable = "-XX:-UseCompressedOops";
  if (!compressedClasses) unmappable = "-XX:-UseCompressedClassPointers";
  if (zgc) unmappable = "-XX:+UseZGC";
  if (heap > kLargestCompressedHeap) unmappable = "a heap of more than 31 GiB";
  if (unmappable) return "the JVM cannot map an archive under " + *unmappable;
  return std::nullopt;
}

// ------------------------------------------------- The class path view

// JDK 17 neither archives nor maps the classes of a class path entry whose
// real path holds a character that a file URL escapes (a blank, as in
// "Application Support"): the JVM compares the entry's path with the URL its
// class loader gives each class. Links do not help, since the class loader
// resolves them first. So such entries are given to the JVM through a view:
// a folder of the user's own, on a blank-free path, that holds a hard link
// to every file of the version folder (the same files, nothing copied, the
// version folder untouched). A view is named after its version folder and
// that folder's inode, so a version installed again gets a view of its own.
//
// The classes' code source becomes the view. A security policy may grant
// permissions by the code's location, so an application that brings a
// policy file (or names one in its options) gets no view: its version
// folder gets a "<view>.none" record instead, so later starts do not look
// through it again.

constexpr char kViewTempMarker[] = ".tmp-";
constexpr char kNoViewSuffix[] = ".none";
constexpr char kPolicySuffix[] = ".policy";

// Whether the JVM takes `path` as it is: letters, digits and "/._-+".
bool PlainPath(std::string_view path) {
  return std::all_of(path.begin(), path.end(), [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || strchr("/._-+", c) != nullptr;
  });
}

// Why `path` may not hold views, or std::nullopt: it must be a real folder
// of this process's user that nobody else may enter.
std::optional<std::string> UnfitViewFolder(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::string("it cannot be examined");
  if (!S_ISDIR(st.st_mode)) return std::string("it is not a folder");
  if (st.st_uid != geteuid()) return "it belongs to user " + std::to_string(st.st_uid);
  if (st.st_mode & 077) return std::string("others may enter it");
  return std::nullopt;
}

// Mirrors the folder `from` into the new folder `to`: folders made again,
// files hard-linked, symbolic links made again with the same target. False
// when anything could not be made (another file system, no rights), or,
// with `policy` set, when it holds a security policy file.
bool MirrorTree(const std::string& from, const std::string& to, bool& policy) {
  if (mkdir(to.c_str(), 0700) != 0) return false;
  int fd = open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!dir) {
    if (fd >= 0) close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* entry = ok ? readdir(dir) : nullptr) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string source = PathJoin(from, {name});
    std::string target = PathJoin(to, {name});
    struct stat st {};
    if (lstat(source.c_str(), &st) != 0) {
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      ok = MirrorTree(source, target, policy);
    } else if (S_ISREG(st.st_mode)) {
      policy = HasSuffix(name, kPolicySuffix);
      ok = !policy && link(source.c_str(), target.c_str()) == 0;
    } else if (S_ISLNK(st.st_mode)) {
      std::string linkTarget(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t got = readlink(source.c_str(), linkTarget.data(), linkTarget.size());
      ok = got >= 0 && static_cast<size_t>(got) < linkTarget.size();
      if (ok) linkTarget.resize(static_cast<size_t>(got));
      ok = ok && symlink(linkTarget.c_str(), target.c_str()) == 0;
    }
    // Anything else (a socket, a pipe) is no part of an application.
  }
  closedir(dir);
  return ok;
}

// Whether the view `view` of the version folder `version` holds the same
// files as it for every entry of `entries` (paths relative to both).
bool ViewCurrent(const std::string& view, const std::string& version,
                 const std::vector<std::string>& entries) {
  if (UnfitViewFolder(view)) return false;
  for (const std::string& entry : entries) {
    struct stat real {
    }, seen{};
    if (stat(PathJoin(version, {entry}).c_str(), &real) != 0 ||
        lstat(PathJoin(view, {entry}).c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) ||
        seen.st_dev != real.st_dev || seen.st_ino != real.st_ino) {
      return false;
    }
  }
  return true;
}

// The view in `root` of the version folder `entry`, whose status is `st`.
std::string ViewPath(const std::string& root, const std::string& entry, const struct stat& st) {
  return PathJoin(root, {entry + "." + Hex16(st.st_ino)});
}

// Removes what `root` holds besides current views: views of a version folder
// that is gone or was installed again, and views this process or an ended
// one left half made.
void RemoveOldViews(const std::string& root, const std::string& masterFolder) {
  DIR* dir = opendir(root.c_str());
  if (!dir) return;
  std::vector<std::string> old;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string viewName = name;
    if (HasSuffix(viewName, kNoViewSuffix))
      viewName.resize(viewName.size() - strlen(kNoViewSuffix));
    if (const char* marker = strstr(name.c_str(), kViewTempMarker)) {
      long pid = strtol(marker + strlen(kViewTempMarker), nullptr, 10);
      if (pid > 0 && pid != getpid() && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH))
        continue;
      old.push_back(name);
      continue;
    }
    size_t dot = viewName.rfind('.');
    struct stat st {};
    if (dot == std::string::npos ||
        lstat(PathJoin(masterFolder, {viewName.substr(0, dot)}).c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) ||
        PathJoin(root, {viewName}) != ViewPath(root, viewName.substr(0, dot), st)) {
      old.push_back(name);
    }
  }
  closedir(dir);
  for (const std::string& name : old) {
    LogLine("[ClassData] Removing the class path view %s\n", name.c_str());
    RemoveTree(PathJoin(root, {name}));
  }
}

// The class path the JVM is to get for `classPath`: entries of version
// folders of `masterFolder` whose paths the JVM cannot take as they are
// lead through their view in `root`; the rest stay. std::nullopt when no
// entry needs a view, or when a view cannot be had (the start then goes on
// with the real paths: only speed is lost).
std::optional<std::vector<std::string>> ViewOfClassPath(const std::string& root,
                                                        const std::string& masterFolder,
                                                        const std::vector<std::string>& classPath) {
  if (root.empty() ||
      std::all_of(classPath.begin(), classPath.end(), [](const auto& e) { return PlainPath(e); }))
    return std::nullopt;
  if (!PlainPath(root)) {
    LogLine("[ClassData] No class path view: %s is no plain path\n", root.c_str());
    return std::nullopt;
  }
  // The version folder each entry lies in, and the entry's path inside it.
  std::string prefix = masterFolder + "/";
  std::vector<std::pair<std::string, std::string>> split;
  std::vector<std::string> versions;
  for (const std::string& entry : classPath) {
    size_t slash = entry.find('/', prefix.size());
    if (PlainPath(entry) || !HasPrefix(entry, prefix) || slash == std::string::npos) {
      split.emplace_back("", entry);
      continue;
    }
    split.emplace_back(entry.substr(prefix.size(), slash - prefix.size()), entry.substr(slash + 1));
    if (std::find(versions.begin(), versions.end(), split.back().first) == versions.end())
      versions.push_back(split.back().first);
  }
  if (versions.empty()) return std::nullopt;

  std::string parent = root.substr(0, root.find_last_of('/'));
  if (EnsureFolder(parent) != 0 || (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)) {
    LogLine("[ClassData] No class path view: %s cannot be made\n", root.c_str());
    return std::nullopt;
  }
  std::optional<std::string> unfit = UntrustedFolderReason(parent);
  if (!unfit) unfit = UnfitViewFolder(root);
  if (unfit) {
    LogLine("[ClassData] No class path view in %s: %s\n", root.c_str(), unfit->c_str());
    return std::nullopt;
  }
  std::vector<std::string> views;
  for (const std::string& version : versions) {
    std::string real = PathJoin(masterFolder, {version});
    struct stat st {};
    if (!IsSafePathField(version) || UntrustedFolderReason(real) || lstat(real.c_str(), &st) != 0) {
      return std::nullopt;
    }
    std::string view = ViewPath(root, version, st);
    struct stat record {};
    if (lstat((view + kNoViewSuffix).c_str(), &record) == 0) return std::nullopt;
    std::vector<std::string> entries;
    for (const auto& [folder, inside] : split)
      if (folder == version) entries.push_back(inside);
    if (!ViewCurrent(view, real, entries)) {
      RemoveOldViews(root, masterFolder);
      std::string temporary = view + kViewTempMarker + std::to_string(getpid());
      RemoveTree(temporary);
      RemoveTree(view);
      bool policy = false;
      bool made = MirrorTree(real, temporary, policy) &&
                  rename(temporary.c_str(), view.c_str()) == 0 && ViewCurrent(view, real, entries);
      if (policy) {
        LogLine("[ClassData] No class path view of %s: it holds a security policy\n",
                version.c_str());
        RemoveTree(temporary);
        Fd record(open((view + kNoViewSuffix).c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        return std::nullopt;
      }
      if (!made) {
        LogLine("[ClassData] No class path view of %s: %s\n", version.c_str(), strerror(errno));
        RemoveTree(temporary);
        RemoveTree(view);
        return std::nullopt;
      }
      LogLine("[ClassData] Made the class path view %s\n", view.c_str());
    }
    views.push_back(view);
  }
  std::vector<std::string> seen;
  for (const auto& [folder, inside] : split) {
    if (folder.empty()) {
      seen.push_back(inside);
      continue;
    }
    size_t index = std::find(versions.begin(), versions.end(), folder) - versions.begin();
    seen.push_back(PathJoin(views[index], {inside}));
  }
  return seen;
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

std::string ClassPathViewFolder(const std::string& masterFolder) {
  std::optional<std::string> home = UserHome();
  if (!home) return "";
  return PathJoin(*home,
                  {"Library", "Caches", masterFolder.substr(masterFolder.find_last_of('/') + 1)});
}

std::string ClassPathViewOf(const std::string& viewFolder, const std::string& masterFolder,
                            const std::string& entry) {
  struct stat st {};
  if (viewFolder.empty() || lstat(PathJoin(masterFolder, {entry}).c_str(), &st) != 0) return "";
  return ViewPath(viewFolder, entry, st);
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
  if (std::optional<std::string> refused = OptionsRefuse(start.jvmOptions)) {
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
    return {"-XX:SharedArchiveFile=" + *archive, kQuietOption};
  }
  RemoveLeftovers(folder);
  switch (FindList(folder, keyText)) {
    case ListState::kRecording:
      LogLine("[ClassData] None: a start that is still running records its classes\n");
      return {};
    case ListState::kFinished:
      // This start goes without; the dump holds the lock from here on.
      StartDump(folder, keyText, start.runtimeFolder, classPath, lock.get());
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
  return {"-XX:DumpLoadedClassList=" + list, kQuietOption};
}

}  // namespace qv
