#include "common/runlog.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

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
  std::string path = PathJoin(logFolder, {"Wrapper-"}) + name;
  LogLine("[Extractor] Logging to %s\n", path.c_str());
  if (FILE* file = fopen(path.c_str(), "w")) SetLogFile(file);
}

}  // namespace qv
