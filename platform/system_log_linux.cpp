/*
 * Builds a line stamped with local time, process id and thread id for standard error and passes
 * the bare message to syslog; the printf-style form formats its text first, then takes the same
 * path.
 */
#include "platform/system_log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

namespace qv::platform {

void SystemLog(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);

  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char date[64];
  size_t n = strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  // Appends milliseconds at n, the length strftime wrote: 123456 microseconds give ".123".
  snprintf(date + n, sizeof date - n, ".%03ld", static_cast<long>(tv.tv_usec / 1000));

  // One fprintf call so that concurrent lines do not interleave.
  fprintf(stderr, "%s %s[%d:%ld] %.*s\n", date, program_invocation_short_name,
          static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)),
          static_cast<int>(message.size()), message.data());
  fflush(stderr);
  // The precision bounds the read, since a string_view need not end in a null byte.
  syslog(LOG_NOTICE, "%.*s", static_cast<int>(message.size()), message.data());
}

void SystemLogF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = nullptr;
  int n = vasprintf(&text, format, args);
  va_end(args);
  // After a failed vasprintf the pointer is undefined, so it is neither logged nor freed.
  if (n < 0) return;
  SystemLog(std::string_view(text, static_cast<size_t>(n)));
  free(text);
}

}  // namespace qv::platform
