#include "runtime/app_class_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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

namespace qv {

namespace {

// ------------------------------------------------------------ Settings

// Written before the launch, read by it.
std::atomic<bool> gWanted{true};

constexpr char kOffRecord[] = "off";
constexpr char kArchiveSuffix[] = ".jsa";
constexpr char kTempMarker[] = ".tmp-";
// The dynamic archive's first four bytes, as the JVM writes them (Java 13
// and later): a file without them was not written whole.
constexpr uint32_t kDynamicArchiveMagic = 0xf00baba8;
constexpr int kFirstJavaWithDynamicArchives = 13;
// An archive smaller than this holds a few dozen classes beyond the
// runtime's own archive (a hello-world's is a quarter of a megabyte): it
// saves less than finding and checking it costs. Its key gets an empty
// "<key>-small" record instead, which later starts take as "none".
constexpr off_t kWorthwhileBytes = 512 << 10;
constexpr char kSmallRecord[] = "small";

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

// The later of a file's modification and status-change times, in
// nanoseconds; 0 when it cannot be read. The change time counts because an
// extraction may give a file an older modification time than it has.
int64_t ChangedAt(const struct stat& st) {
  int64_t modified = st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
  int64_t changed = st.st_ctim.tv_sec * 1000000000ll + st.st_ctim.tv_nsec;
  return std::max(modified, changed);
}

// --------------------------------------------------- The pending archive

// The archive this process's JVM writes when it ends. Set by the launching
// thread before the JVM is made; taken by the exit handler.
struct Pending {
  std::mutex lock;
  std::string folder;
  std::string temporary;
  std::string key;
};
// Made before the exit handler is registered, so it is destroyed after the
// handler has run.
Pending& ThePending() {
  static Pending pending;
  return pending;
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

// Runs when the process ends, after the JVM has written its archive: the
// archive gets its final name only once its bytes are on disk, so a loss of
// power cannot leave a name that leads to a partly written archive. A
// process killed before this leaves the temporary file, which the next
// start that makes an archive removes.
void FinishPendingArchive() {
  Pending& pending = ThePending();
  std::lock_guard<std::mutex> hold(pending.lock);
  if (pending.temporary.empty()) return;
  std::string temporary = std::move(pending.temporary);
  pending.temporary.clear();
  Fd fd(open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  uint32_t magic = 0;
  std::optional<uint64_t> digest;
  if (fd.get() >= 0 && pread(fd.get(), &magic, sizeof magic, 0) == sizeof magic &&
      magic == kDynamicArchiveMagic) {
    digest = DigestOf(fd.get());
  }
  struct stat st {};
  if (digest && fstat(fd.get(), &st) == 0 && st.st_size < kWorthwhileBytes) {
    unlink(temporary.c_str());
    std::string name = pending.key + "-" + kSmallRecord;
    Fd record(open(PathJoin(pending.folder, {name}).c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (record.get() >= 0) RemoveOtherArchives(pending.folder, pending.key, name);
    return;
  }
  if (!digest || fdatasync(fd.get()) != 0) {
    unlink(temporary.c_str());
    return;
  }
  std::string name = pending.key + "-" + Hex16(*digest) + kArchiveSuffix;
  if (rename(temporary.c_str(), PathJoin(pending.folder, {name}).c_str()) != 0) {
    unlink(temporary.c_str());
    return;
  }
  RemoveOtherArchives(pending.folder, pending.key, name);
}

// Temporary archives whose process is gone.
void RemoveLeftovers(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    const char* marker = strstr(entry->d_name, kTempMarker);
    if (!marker) continue;
    long pid = strtol(marker + strlen(kTempMarker), nullptr, 10);
    if (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
    unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
}

// The usable archive of `key` in `folder`: the one whose bytes match the
// digest in its name and that is newer than everything it was made from
// (`madeFrom`, the latest change among them), or "" for a current "small"
// record. Others of the key are removed.
std::optional<std::string> UsableArchive(const std::string& folder, const std::string& key,
                                         int64_t madeFrom) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  std::vector<std::string> useless;
  std::string prefix = key + "-";
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    bool small = name == prefix + kSmallRecord;
    if (!small &&
        (!HasPrefix(name, prefix) || name.size() != prefix.size() + 16 + strlen(kArchiveSuffix) ||
         name.compare(name.size() - strlen(kArchiveSuffix), std::string::npos, kArchiveSuffix) !=
             0)) {
      continue;
    }
    if (found) {
      useless.push_back(name);
      continue;
    }
    Fd fd(openat(dirfd(dir), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    bool whole = fd.get() >= 0 && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                 ChangedAt(st) > madeFrom;
    if (whole && small) {
      found = "";
      continue;
    }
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

bool HasSuffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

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
  FinishPendingArchive();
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
  for (const std::string& option : start.jvmOptions) {
    if (HasPrefix(option, "-Xshare") || HasPrefix(option, "-XX:SharedArchiveFile") ||
        HasPrefix(option, "-XX:ArchiveClassesAtExit")) {
      LogLine("[ClassData] None: the options choose class data themselves (%s)\n", option.c_str());
      return {};
    }
  }
  int feature = RuntimeFeatureVersion(start.runtimeFolder);
  if (feature < kFirstJavaWithDynamicArchives) {
    LogLine("[ClassData] None: the runtime is Java %d\n", feature);
    return {};
  }
  // Everything the archive is made from: the runtime's own archive and the
  // class path. Its key names them; its age must be past their changes.
  struct stat st {};
  int64_t madeFrom = 0;
  std::string base = PathJoin(start.runtimeFolder, {"lib", "server", "classes.jsa"});
  if (stat(base.c_str(), &st) == 0) madeFrom = ChangedAt(st);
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
  if (std::optional<std::string> archive = UsableArchive(folder, keyText, madeFrom)) {
    if (archive->empty()) {
      LogLine("[ClassData] None: the first start loaded too few classes for an archive\n");
      return {};
    }
    LogLine("[ClassData] Using %s\n", archive->c_str());
    if (jvmClassPath) *jvmClassPath = classPath;
    return {"-XX:SharedArchiveFile=" + *archive, kQuietOption};
  }

  RemoveLeftovers(folder);
  Pending& pending = ThePending();
  std::lock_guard<std::mutex> hold(pending.lock);
  static bool registered = atexit(FinishAppClassData) == 0;
  if (!registered || !pending.temporary.empty()) return {};
  pending.folder = folder;
  pending.key = keyText;
  pending.temporary =
      PathJoin(folder, {keyText + kArchiveSuffix + kTempMarker + std::to_string(getpid())});
  LogLine("[ClassData] Making %s when this start ends\n", pending.temporary.c_str());
  if (jvmClassPath) *jvmClassPath = classPath;
  return {"-XX:ArchiveClassesAtExit=" + pending.temporary, kQuietOption};
}

}  // namespace qv
