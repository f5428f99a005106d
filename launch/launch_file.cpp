#include "launch/launch_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/fd.h"
#include "common/helpers.h"
#include "common/log.h"
#include "stream/read_string.h"

namespace qv {

// ---------------------------------------------------------------------------
// Property block
// ---------------------------------------------------------------------------

namespace {

// Items are C strings: whatever follows an embedded NUL would otherwise turn
// into an item of its own and break the pairing of keys and values.
std::string_view UpToNul(std::string_view text) {
  size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

void AddProperty(PropertyBlock& block, std::string_view prefix, std::string_view name,
                 std::string_view value) {
  if (UpToNul(value).empty()) return;
  AppendItem(block, prefix);
  AppendToLastItem(block, name);
  AppendItem(block, value);
}

}  // namespace

// Only the bytes in use are written: zero-filling the whole room would touch
// every page of it at every start, most of which no property ever reaches.
PropertyBlock::PropertyBlock(size_t capacity) : bytes_(2, '\0') {
  bytes_.reserve(std::max<size_t>(capacity, 2));
}

PropertyBlock PropertyBlock::CopyWithRoom(size_t room) const {
  PropertyBlock copy(end_ + 2 + room);
  copy.bytes_.assign(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(end_ + 2));
  copy.end_ = end_;
  return copy;
}

void PropertyBlock::WriteAt(size_t offset, std::string_view text) {
  size_t needed = offset + text.size() + 2;
  if (needed > bytes_.size()) bytes_.resize(needed, '\0');
  std::copy(text.begin(), text.end(), bytes_.begin() + offset);
  bytes_[offset + text.size()] = '\0';
  bytes_[offset + text.size() + 1] = '\0';
  end_ = offset + text.size();
}

void AppendItem(PropertyBlock& block, std::string_view text) {
  text = UpToNul(text);
  if (text.empty()) return;
  block.WriteAt(block.end_ == 0 ? 0 : block.end_ + 1, text);
}

void AppendToLastItem(PropertyBlock& block, std::string_view text) {
  text = UpToNul(text);
  if (text.empty()) return;
  block.WriteAt(block.end_, text);
}

void AddStaticProperty(PropertyBlock& block, std::string_view name, std::string_view value) {
  AddProperty(block, "qvstat_", name, value);
}

void AddDynamicProperty(PropertyBlock& block, std::string_view name, std::string_view value) {
  AddProperty(block, "qvdyna_", name, value);
}

// ---------------------------------------------------------------------------
// Launch-properties file
// ---------------------------------------------------------------------------

void FileCloser::operator()(FILE* file) const {
  if (file) fclose(file);
}

namespace {

constexpr std::string_view kLaunchPropertiesPrefix = "QVLaunchProperties-";

// Descriptors of the launch-properties files this process made, each
// holding its file's shared lock. They are never closed: the lock must last
// as long as the process. Guarded by gHeldLocksMutex.
std::mutex gHeldLocksMutex;
std::vector<int> gHeldLocks;

// Takes the shared lock on the new file `fd` and keeps a descriptor of it.
// A failure costs only the protection: the file may then be removed by a
// later run once it is old.
void HoldSharedLock(int fd) {
  while (flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) return;
  }
  int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (held < 0) return;
  std::lock_guard lock(gHeldLocksMutex);
  gHeldLocks.push_back(held);
}

// Removes the launch-properties file `name` of the open folder when it is a
// regular file, old enough, and no process holds a lock on it.
bool RemoveIfUnused(int folder, const char* name, time_t now) {
  // Looked at before it is opened: opening a link or a device planted
  // under the name could reach or stir something else.
  struct stat named {};
  if (fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
    return false;
  }
  // Most files here are those of the starts of the last few seconds: one
  // whose entry shows it young is left without being opened.
  if (named.st_mtime > now - kLaunchPropertiesGraceSeconds) return false;
  Fd file(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return false;
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A young file may be one whose run has not locked it yet; a file
  // written in the future (a clock set back) counts as young.
  if (st.st_mtime > now - kLaunchPropertiesGraceSeconds) return false;
  if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // The name must still lead to the file that was locked.
  if (fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
      named.st_ino != st.st_ino) {
    return false;
  }
  return unlinkat(folder, name, 0) == 0;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

UniqueFile CreateLaunchPropertiesFile(const std::string& path) {
  // A name planted beforehand (a link to some other file, say) must not be
  // written through; nobody but the owner may change what Java will read,
  // nor read the arguments it holds.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  HoldSharedLock(fd);
  FILE* file = fdopen(fd, "wb");
  if (!file) {
    close(fd);
    return nullptr;
  }
  return UniqueFile(file);
}

int WriteLaunchProperties(UniqueFile file, const PropertyBlock& block) {
  if (!file) return -1;
  std::string_view items = block.Items();
  bool ok = fwrite(items.data(), 1, items.size(), file.get()) == items.size();
  ok = fflush(file.get()) == 0 && ok;
  ok = fclose(file.release()) == 0 && ok;
  return ok ? 0 : -1;
}

int RemoveUnusedLaunchProperties(const std::string& versionFolder) {
  int removed = 0;
  Fd folder(open(versionFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  int listing = folder.get() < 0 ? -1 : fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
  std::unique_ptr<DIR, DirCloser> dir(listing < 0 ? nullptr : fdopendir(listing));
  if (listing >= 0 && !dir) close(listing);
  if (dir) {
    std::vector<std::string> names;
    while (dirent* e = readdir(dir.get())) {
      if (std::string_view(e->d_name).starts_with(kLaunchPropertiesPrefix)) {
        names.emplace_back(e->d_name);
      }
    }
    time_t now = time(nullptr);
    for (const std::string& name : names) {
      if (RemoveIfUnused(folder.get(), name.c_str(), now)) ++removed;
    }
  }
  LogLine("[Extractor] Removed %d unused launch properties files from %s\n", removed,
          versionFolder.c_str());
  return removed;
}

std::vector<std::pair<std::string, std::string>> ParseLaunchProperties(std::string_view content) {
  std::vector<std::pair<std::string, std::string>> pairs;
  bool wantKey = true;
  size_t start = 0;
  while (start <= content.size()) {
    size_t nul = content.find('\0', start);
    if (nul == std::string_view::npos) nul = content.size();
    std::string piece(content.substr(start, nul - start));
    if (wantKey) {
      if (nul == content.size() && piece.empty()) break;
      pairs.emplace_back(std::move(piece), std::string());
    } else {
      pairs.back().second = std::move(piece);
    }
    wantKey = !wantKey;
    start = nul + 1;
  }
  return pairs;
}

// ---------------------------------------------------------------------------
// Launch file and LSO file
// ---------------------------------------------------------------------------

std::string LaunchFilePath(std::string_view masterFolder, std::string_view versionFolder) {
  return PathJoin(masterFolder, {versionFolder, kLaunchFileName});
}

std::string LsoFilePath(std::string_view masterFolder, std::string_view jreFolderName) {
  std::string name = "JRE-LastSuccessfulOptions-";
  name += jreFolderName;
  return PathJoin(masterFolder, {"QVApps", name});
}

namespace {

// One field. READSTRING stops at limit - 1 bytes without taking the field's
// NUL, which would make the rest of an over-long field (or the NUL of one of
// exactly limit - 1 bytes) pass for the next field and shift all that
// follow; the rest is skipped here so every field is read from its place.
std::string ReadFieldText(FILE* file, int limit) {
  std::string text = READSTRING(file, limit);
  if (static_cast<int>(text.size()) == limit - 1) {
    int c;
    while ((c = getc(file)) != EOF && c != 0) {
    }
  }
  return text;
}

std::string ReadText(FILE* file) {
  return ReadFieldText(file, kTextFieldLimit);
}

// Decimal in the manner of atol: leading blanks, an optional sign, leading
// digits; anything else gives 0.
long ReadNumber(FILE* file) {
  std::string text = ReadFieldText(file, kNumberFieldLimit);
  return strtol(text.c_str(), nullptr, 10);
}

bool ReadBool(FILE* file) {
  return ReadNumber(file) == 1;
}

bool AtEnd(FILE* file) {
  int c = getc(file);
  if (c == EOF) return true;
  ungetc(c, file);
  return false;
}

// `count` text fields, the first kMaxListEntries kept; stops early at the
// end of the file, so a damaged count cannot make the reader run on through
// fields the file never held.
std::vector<std::string> ReadTextList(FILE* file, long count) {
  std::vector<std::string> list;
  for (long i = 0; i < count && !AtEnd(file); ++i) {
    std::string text = ReadText(file);
    if (i < kMaxListEntries) list.push_back(std::move(text));
  }
  return list;
}

}  // namespace

LaunchFile ReadLaunchFile(FILE* file) {
  LaunchFile f;
  f.version = ReadNumber(file);
  f.mainClass = ReadText(file);
  f.classOnUpdate = ReadText(file);
  f.appName = ReadText(file);
  f.osIcns = ReadText(file);
  f.urlRequired = ReadBool(file);
  f.jvmMemOld = ReadNumber(file);
  f.jvmStackOld = ReadNumber(file);
  f.classpathCount = ReadNumber(file);
  f.classpath = ReadTextList(file, f.classpathCount);
  f.extraArgsCount = ReadNumber(file);
  f.extraArgs = ReadTextList(file, f.extraArgsCount);
  if (f.version >= 3) f.jreCompatibilityClass = ReadText(file);
  if (f.version >= 4) {
    f.postInstallClass = ReadText(file);
    f.preUninstallClass = ReadText(file);
  }
  if (f.version >= 5) {
    f.appJvmOptionCount = ReadNumber(file);
    f.appJvmOptions = ReadTextList(file, f.appJvmOptionCount);
  }
  if (f.version >= 6) f.mustFork = ReadBool(file);
  return f;
}

std::optional<LaunchFile> ReadLaunchFile(const std::string& path) {
  UniqueFile file(fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  return ReadLaunchFile(file.get());
}

LastSuccessfulOptions ReadLastSuccessfulOptions(FILE* file) {
  LastSuccessfulOptions lso;
  lso.count = ReadNumber(file);
  lso.options = ReadTextList(file, lso.count);
  return lso;
}

// --- Writers ---------------------------------------------------------------

namespace {

class FieldWriter {
 public:
  void Text(std::string_view text, const char* what) {
    if (text.find('\0') != std::string_view::npos) {
      Fail(std::string(what) + " holds a NUL byte");
    } else if (text.size() > static_cast<size_t>(kTextFieldLimit - 1)) {
      Fail(std::string(what) + " is longer than " + std::to_string(kTextFieldLimit - 1) + " bytes");
    }
    bytes_.append(text);
    bytes_.push_back('\0');
  }
  void Number(long value) {
    bytes_ += std::to_string(value);
    bytes_.push_back('\0');
  }
  void List(std::span<const std::string> list, const char* what) {
    // The reader keeps no more; the rest would be lost without a word.
    if (list.size() > static_cast<size_t>(kMaxListEntries)) {
      Fail("more than " + std::to_string(kMaxListEntries) + " entries in a list (" + what + ")");
    }
    Number(static_cast<long>(list.size()));
    for (const std::string& entry : list) Text(entry, what);
  }
  void Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  std::optional<std::string> Result(std::string& error) {
    if (error_.empty()) return std::move(bytes_);
    error = error_;
    return std::nullopt;
  }

 private:
  std::string bytes_;
  std::string error_;
};

int WriteWholeFile(const std::string& path, const std::string& bytes, std::string& error) {
  UniqueFile file(fopen(path.c_str(), "wb"));
  if (!file) {
    error = "cannot create " + path + ": " + strerror(errno);
    return 1;
  }
  bool ok = fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  ok = fclose(file.release()) == 0 && ok;
  if (!ok) {
    error = "cannot write " + path + ": " + strerror(errno);
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<std::string> EncodeLaunchFile(const LaunchFile& f, std::string& error) {
  FieldWriter w;
  w.Number(f.version);
  w.Text(f.mainClass, "Class");
  w.Text(f.classOnUpdate, "Class OnUpdate");
  w.Text(f.appName, "App Name");
  w.Text(f.osIcns, "OS ICNS");
  w.Number(f.urlRequired ? 1 : 0);
  w.Number(f.jvmMemOld);
  w.Number(f.jvmStackOld);
  w.List(f.classpath, "a class path entry");
  w.List(f.extraArgs, "an extra argument");
  auto needs = [&](bool set, long version, const char* what) {
    if (set && f.version < version) {
      w.Fail(std::string(what) + " needs launch file version " + std::to_string(version));
    }
  };
  needs(f.jreCompatibilityClass.has_value(), 3, "Main Class JRECompatibility");
  needs(f.postInstallClass || f.preUninstallClass, 4, "Main Class PostInstall/PreUninstall");
  needs(!f.appJvmOptions.empty(), 5, "App JVM Options");
  needs(f.mustFork.has_value(), 6, "Must Fork");
  if (f.version >= 3) w.Text(f.jreCompatibilityClass.value_or(""), "Main Class JRECompatibility");
  if (f.version >= 4) {
    w.Text(f.postInstallClass.value_or(""), "Main Class PostInstall");
    w.Text(f.preUninstallClass.value_or(""), "Main Class PreUninstall");
  }
  if (f.version >= 5) w.List(f.appJvmOptions, "an app JVM option");
  if (f.version >= 6) w.Number(f.mustFork.value_or(false) ? 1 : 0);
  return w.Result(error);
}

std::optional<std::string> EncodeLastSuccessfulOptions(std::span<const std::string> options,
                                                       std::string& error) {
  FieldWriter w;
  w.List(options, "an LSO entry");
  return w.Result(error);
}

int WriteLaunchFile(const std::string& path, const LaunchFile& launchFile, std::string& error) {
  std::optional<std::string> bytes = EncodeLaunchFile(launchFile, error);
  return bytes ? WriteWholeFile(path, *bytes, error) : 1;
}

int WriteLastSuccessfulOptions(const std::string& path, std::span<const std::string> options,
                               std::string& error) {
  std::optional<std::string> bytes = EncodeLastSuccessfulOptions(options, error);
  return bytes ? WriteWholeFile(path, *bytes, error) : 1;
}

}  // namespace qv
