#include "common/runlog.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/log.h"

namespace qv {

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
  std::string path = PathJoin(logFolder, {"Wrapper-"}) + name;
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
  }
}

}  // namespace qv
