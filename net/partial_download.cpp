/*
 * Keeps the first bytes of a download in a data file, with a four-line description beside it that
 * decides whether a later run may continue them. Resumable or Begin opens the data file and turns
 * keeping on, Append extends it, and Complete renames it away or Remove unlinks it. These methods
 * share fd_ and size_, where size_ is both the count of kept bytes and the next write position.
 * PreparePartialDownload readies the folder and clears it of everything but one name's two files.
 */
#include "net/partial_download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/helpers.h"
#include "common/install_fs.h"
#include "platform/system_log.h"

namespace qv {

namespace {

constexpr const char* kInfoSuffix = "-info";
constexpr const char* kDataSuffix = ".part";
// The first line of a description; another one is not ours to read.
constexpr const char* kInfoHeader = "QuveltaPartialDownload 1";
// A description is a few short lines; anything longer is not one.
constexpr size_t kInfoLimit = 16384;

// An unreadable file and one of kInfoLimit bytes or more both give an empty text, which then fails
// the header test in Resumable.
std::string ReadSmallFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0 && text.size() < kInfoLimit) {
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return text.size() < kInfoLimit ? text : "";
}

// The description holds one value per line, so a line break inside a URL or validator would shift
// every value after it.
bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

PartialDownload::PartialDownload(std::string path) : path_(std::move(path)) {}

PartialDownload::~PartialDownload() {
  if (fd_ >= 0) close(fd_);
}

bool PartialDownload::OpenData(bool truncate) {
  if (fd_ >= 0) close(fd_);
  // Never through a link planted at its name, and never readable by others.
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0),
             0600);
  if (fd_ < 0) return false;
  struct stat st {};
  // O_NOFOLLOW refuses only links, so other kinds of file are turned away here. The mode given to
  // open applies only to a file it creates; fchmod narrows one that already existed.
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || fchmod(fd_, 0600) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

uint64_t PartialDownload::Resumable(const std::string& url, std::string& validator,
                                    uint64_t& total) {
  if (!enabled()) return 0;
  std::istringstream info(ReadSmallFile(path_ + kInfoSuffix));
  std::string header, keptUrl, keptValidator, size;
  bool described = std::getline(info, header) && header == kInfoHeader &&
                   std::getline(info, keptUrl) && std::getline(info, keptValidator) &&
                   std::getline(info, size);
  uint64_t keptTotal = described ? strtoull(size.c_str(), nullptr, 10) : 0;
  // The order matters: the data file is opened only for a matching description, and size_ is
  // compared after OpenData has set it. With 300 of 1000 bytes kept the result is 300; with 1000
  // of 1000 there is no rest to ask for, and both files go.
  if (described && keptUrl == url && !keptValidator.empty() && keptTotal > 0 && OpenData(false) &&
      size_ > 0 && size_ < keptTotal) {
    validator = keptValidator;
    total_ = total = keptTotal;
    keeping_ = true;
    return size_;
  }
  Remove();
  return 0;
}

bool PartialDownload::Begin(const std::string& url, const std::string& validator, uint64_t total) {
  if (!enabled()) return false;
  Remove();
  if (validator.empty() || total == 0 || HasLineBreak(url) || HasLineBreak(validator)) {
    return false;
  }
  std::string info = std::string(kInfoHeader) + "\n" + url + "\n" + validator + "\n" +
                     std::to_string(total) + "\n";
  // The description is whole before any data is kept under it.
  if (!ReplaceFileWhole(path_ + kInfoSuffix, info, 0600) || !OpenData(true)) {
    // Logged before Remove, whose unlink calls may change errno.
    platform::SystemLogF("Partial download: cannot keep %s: %s\n", path_.c_str(), strerror(errno));
    Remove();
    return false;
  }
  total_ = total;
  keeping_ = true;
  return true;
}

void PartialDownload::Append(uint64_t offset, const uint8_t* data, size_t length) {
  // A piece that starts past size_ would leave a hole, and one that ends at or before it brings
  // nothing new. With size_ 100, 50 bytes at offset 80 lose their first 20 and the other 30 are
  // written at 100; a total_ of 120 cuts those to 20.
  if (!keeping_ || offset > size_ || offset + length <= size_) return;
  size_t skip = static_cast<size_t>(size_ - offset);
  data += skip;
  length -= skip;
  if (size_ + length > total_) length = static_cast<size_t>(total_ - size_);
  while (length > 0) {
    ssize_t n = pwrite(fd_, data, length, static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      platform::SystemLogF("Partial download: cannot write %s: %s\n", path_.c_str(),
                           strerror(errno));
      Remove();
      return;
    }
    data += n;
    length -= static_cast<size_t>(n);
    // Advanced after each partial write, so size_ counts only bytes the file has taken.
    size_ += static_cast<uint64_t>(n);
  }
}

ssize_t PartialDownload::Read(uint64_t offset, uint8_t* out, size_t length) {
  if (fd_ < 0) return -1;
  for (;;) {
    ssize_t n = pread(fd_, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool PartialDownload::Complete(const std::string& wholePath) {
  // Flushed before the rename, so the name wholePath never stands for data still unwritten. rename
  // works only within one file system; across two it fails and the kept files are removed.
  bool whole = keeping_ && total_ > 0 && size_ == total_ && fsync(fd_) == 0 &&
               rename(path_.c_str(), wholePath.c_str()) == 0;
  if (!whole) {
    platform::SystemLogF("Partial download: cannot complete %s: %s\n", path_.c_str(),
                         keeping_ && size_ == total_ ? strerror(errno) : "not whole");
    Remove();
    return false;
  }
  keeping_ = false;
  unlink((path_ + kInfoSuffix).c_str());
  return true;
}

void PartialDownload::Remove() {
  // fd_ stays open on purpose: an unlinked file lives on until its descriptor closes, which is
  // what lets Read go on.
  keeping_ = false;
  if (!enabled()) return;
  unlink(path_.c_str());
  unlink((path_ + kInfoSuffix).c_str());
}

std::string PreparePartialDownload(const std::string& folder, const std::string& name) {
  if (!IsSafePathField(name) || name.empty()) return "";
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return "";
  struct stat st {};
  // lstat looks at the name itself, so a link to a folder is refused. This must come before the
  // clearing below, which deletes whatever else the folder holds.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    platform::SystemLogF("Partial download: %s is not a folder of this user; nothing is kept\n",
                         folder.c_str());
    return "";
  }
  if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) return "";
  std::string keep = name + kDataSuffix;
  std::string keepInfo = keep + kInfoSuffix;
  std::vector<std::string> stale;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string entry = e->d_name;
      if (entry != "." && entry != ".." && entry != keep && entry != keepInfo) {
        // Names are gathered first and removed after closedir, so the folder does not change while
        // it is being read.
        stale.push_back(entry);
      }
    }
    closedir(dir);
  }
  for (const std::string& entry : stale) RemoveTree(PathJoin(folder, {entry}));
  return PathJoin(folder, {keep});
}

void RemovePartialDownloads(const std::string& folder) {
  RemoveTree(folder);
}

}  // namespace qv
