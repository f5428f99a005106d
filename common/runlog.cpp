#include "common/runlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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

// How many other names a run tries when its log's name is taken.
constexpr int kNameSuffixes = 99;

// The suffix number of a run log's name: 0 for "Wrapper-<stamp>.log", n for
// "Wrapper-<stamp>-<n>.log" (n from 1 to kNameSuffixes, which a run takes
// when another run opened its log in the same millisecond), or -1 when
// `name` is no run log's name with every digit in place: nothing else in
// the folder is ever removed.
int RunLogSuffix(std::string_view name) {
  if (name.size() < kRunLogPrefix.size() + kStampPattern.size() + kRunLogSuffix.size() ||
      !name.starts_with(kRunLogPrefix) || !name.ends_with(kRunLogSuffix)) {
    return -1;
  }
  std::string_view stamp = name.substr(kRunLogPrefix.size(), kStampPattern.size());
  for (size_t i = 0; i < stamp.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(stamp[i])) != 0;
    if (kStampPattern[i] == '0' ? !digit : stamp[i] != kStampPattern[i]) return -1;
  }
  std::string_view rest = name.substr(kRunLogPrefix.size() + kStampPattern.size());
  rest.remove_suffix(kRunLogSuffix.size());
  if (rest.empty()) return 0;
  if (rest.size() < 2 || rest.size() > 3 || rest[0] != '-' || rest[1] == '0') return -1;
  int suffix = 0;
  for (char c : rest.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    suffix = suffix * 10 + (c - '0');
  }
  return suffix;
}

bool IsRunLogName(std::string_view name) {
  return RunLogSuffix(name) >= 0;
}

// Oldest first: by the stamp, then by the suffix, which the later of two
// runs in one millisecond took.
bool OlderRunLog(const std::string& a, const std::string& b) {
  size_t stampEnd = kRunLogPrefix.size() + kStampPattern.size();
  int order = a.compare(0, stampEnd, b, 0, stampEnd);
  if (order != 0) return order < 0;
  return RunLogSuffix(a) < RunLogSuffix(b);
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
  std::sort(older.begin(), older.end(), OlderRunLog);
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
  snprintf(name, sizeof name, "%s-%03d", stamp, millis);

  std::string logFolder = masterFolder;
  PathAppend(logFolder, "logs");
  EnsureFolder(masterFolder);
  EnsureFolder(logFolder);
  TightenFolder(masterFolder);
  // A run's log names its arguments and the URLs it was asked to open:
  // nobody but its user reads them, whatever master folder it is in.
  MakeOwnerOnly(logFolder);
  std::string base = std::string(kRunLogPrefix) + name;
  std::string fileName = base + std::string(kRunLogSuffix);
  // An elevated run writes here too: a log folder or file planted as a link
  // must not make it write anywhere else.
  if (std::optional<std::string> refused = UntrustedFolderReason(logFolder)) {
    LogLine("[Extractor] Logging to %s\n", PathJoin(logFolder, {fileName}).c_str());
    LogLine("[Extractor] Not logging to a file: %s %s\n", logFolder.c_str(), refused->c_str());
    return;
  }
  // Never an existing file: a run that starts in the same millisecond as
  // another would otherwise cut that one's log short. The next free
  // "-<n>" name is taken instead.
  int fd = -1;
  for (int suffix = 0; suffix <= kNameSuffixes; ++suffix) {
    if (suffix > 0) fileName = base + "-" + std::to_string(suffix) + std::string(kRunLogSuffix);
    fd = open(PathJoin(logFolder, {fileName}).c_str(),
              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  LogLine("[Extractor] Logging to %s\n", PathJoin(logFolder, {fileName}).c_str());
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
