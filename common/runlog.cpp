#include "common/runlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/log.h"

namespace qv {

namespace {

constexpr std::string_view kRunLogPrefix = "Wrapper-";
constexpr std::string_view kRunLogSuffix = ".log";
// "YYYY-MM-DD-HH-MM-SS-mmm": the local time the run started.
constexpr std::string_view kStampPattern = "0000-00-00-00-00-00-000";

// Whether `name` is a run log's name, "Wrapper-<stamp>.log" with every digit
// in place: nothing else in the folder is ever removed.
bool IsRunLogName(std::string_view name) {
  if (name.size() != kRunLogPrefix.size() + kStampPattern.size() + kRunLogSuffix.size() ||
      !name.starts_with(kRunLogPrefix) || !name.ends_with(kRunLogSuffix)) {
    return false;
  }
  std::string_view stamp = name.substr(kRunLogPrefix.size(), kStampPattern.size());
  for (size_t i = 0; i < stamp.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(stamp[i])) != 0;
    if (kStampPattern[i] == '0' ? !digit : stamp[i] != kStampPattern[i]) return false;
  }
  return true;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Removes the older run logs of `logFolder` so that `kept` remain with the
// one this run writes, `current`. The stamp in the name orders them; a run
// log whose clock went back may go early, which costs only an old log. Only
// regular files are removed; a link bearing a run log's name is left, as is
// the folder itself when it is a link.
void PruneRunLogs(const std::string& logFolder, std::string_view current, size_t kept) {
  int fd = open(logFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
  if (!dir) {
    close(fd);
    return;
  }
  std::vector<std::string> older;
  while (dirent* e = readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name == current || !IsRunLogName(name)) continue;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    } else if (e->d_type != DT_REG) {
      continue;
    }
    older.emplace_back(name);
  }
  if (older.size() + 1 <= kept) return;
  std::sort(older.begin(), older.end());
  size_t removing = older.size() + 1 - kept;
  size_t removed = 0;
  for (size_t i = 0; i < removing; ++i) {
    if (unlinkat(fd, older[i].c_str(), 0) == 0) ++removed;
  }
  LogLine("[Extractor] Removed %zu old run logs from %s\n", removed, logFolder.c_str());
}

}  // namespace

void OpenRunLog(const std::string& masterFolder) {
  timeval tv{};
  int millis = gettimeofday(&tv, nullptr) == 0 ? static_cast<int>(tv.tv_usec / 1000) : 0;
  time_t now = tv.tv_sec ? tv.tv_sec : time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &local);
  char name[96];
  snprintf(name, sizeof name, "%s-%03d.log", stamp, millis);

  std::string logFolder = masterFolder;
  PathAppend(logFolder, "logs");
  EnsureFolder(masterFolder);
  EnsureFolder(logFolder);
  TightenFolder(masterFolder);
  std::string fileName = std::string(kRunLogPrefix) + name;
  std::string path = PathJoin(logFolder, {fileName});
  LogLine("[Extractor] Logging to %s\n", path.c_str());
  // An elevated run writes here too: a log folder or file planted as a link
  // must not make it write anywhere else.
  if (std::optional<std::string> refused = UntrustedFolderReason(logFolder)) {
    LogLine("[Extractor] Not logging to a file: %s %s\n", logFolder.c_str(), refused->c_str());
    return;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (FILE* file = fdopen(fd, "w")) {
    SetLogFile(file);
  } else {
    close(fd);
    return;
  }
  PruneRunLogs(logFolder, fileName, kKeptRunLogs);
}

}  // namespace qv
