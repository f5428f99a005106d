#include "common/trusted_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/helpers.h"
#include "common/log.h"

namespace qv {

void TightenFolder(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return;
  }
  LogLine("[ChMod] Executing %s\n", ("chmod go-w \"" + path + "\"").c_str());
  chmod(path.c_str(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH));
}

std::optional<std::string> UntrustedFolderReason(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::string("it cannot be examined");
  if (S_ISLNK(st.st_mode)) return std::string("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return std::string("it is not a folder");
  if (st.st_uid == geteuid()) {
    TightenFolder(path);
    return std::nullopt;
  }
  if (st.st_uid != 0) return "it belongs to user " + std::to_string(st.st_uid);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::string("others may write to it");
  return std::nullopt;
}

namespace {

// A reason said of "it" ("it belongs to user 5", "others may change it"),
// said of `subject` instead.
std::string Naming(const std::string& reason, const std::string& subject) {
  if (reason.rfind("it ", 0) == 0) return subject + reason.substr(2);
  if (reason.size() > 3 && reason.compare(reason.size() - 3, 3, " it") == 0)
    return reason.substr(0, reason.size() - 2) + subject;
  return subject + ": " + reason;
}

}  // namespace

std::optional<std::string> MasterFolderRefusal(const std::string& folder) {
  // Whoever may change the master folder may swap any version in it; the
  // master folder itself may be reached through a link, as a home may.
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0 && st.st_uid == geteuid()) TightenFolder(folder);
  if (stat(folder.c_str(), &st) != 0 || (st.st_uid != geteuid() && st.st_uid != 0) ||
      (st.st_mode & (S_IWGRP | S_IWOTH))) {
    return std::string("others may change it");
  }
  return std::nullopt;
}

int OpenTrustedFile(const std::string& masterFolder, std::initializer_list<std::string> below,
                    std::string* refused) {
  refused->clear();
  std::string path = masterFolder;
  for (const std::string& part : below) PathAppend(path, part);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;  // no such file: nothing to refuse
  if (std::optional<std::string> reason = MasterFolderRefusal(masterFolder)) {
    *refused = Naming(*reason, "its master folder");
    return -1;
  }
  // Every folder on the way, as a version folder would be judged.
  std::string folder = masterFolder;
  size_t i = 0;
  for (const std::string& part : below) {
    if (++i == below.size()) break;
    PathAppend(folder, part);
    if (std::optional<std::string> reason = UntrustedFolderReason(folder)) {
      *refused = Naming(*reason, part);
      return -1;
    }
  }
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *refused = errno == ELOOP ? "it is a symbolic link" : "it cannot be opened";
    return -1;
  }
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    *refused = "it is not a file";
  } else if (st.st_uid == geteuid()) {
    // As an own folder is: an earlier run may have left it open to others.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      LogLine("[ChMod] Executing %s\n", ("chmod go-w \"" + path + "\"").c_str());
      fchmod(fd, st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH));
    }
  } else if (st.st_uid != 0) {
    *refused = "it belongs to user " + std::to_string(st.st_uid);
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *refused = "others may write to it";
  }
  if (!refused->empty()) {
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    // Opened without blocking so that a FIFO of someone else could not
    // hold the run; one of this user's own is opened again as usual, and
    // waits for its writer.
    close(fd);
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat again {};
    if (fd >= 0 &&
        (fstat(fd, &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev)) {
      close(fd);
      *refused = "it was replaced while it was opened";
      return -1;
    }
    return fd;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

FILE* OpenTrustedFileForReading(const std::string& masterFolder,
                                std::initializer_list<std::string> below, std::string* refused) {
  int fd = OpenTrustedFile(masterFolder, below, refused);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "rb");
  if (!file) close(fd);
  return file;
}

std::string ReadAtMost(int fd, size_t limit) {
  std::string text(limit, '\0');
  size_t have = 0;
  while (have < text.size()) {
    ssize_t n = read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  text.resize(have);
  return text;
}

}  // namespace qv
