#include "launch/launch_properties.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/fd.h"
#include "common/helpers.h"
#include "common/log.h"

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

}  // namespace qv
