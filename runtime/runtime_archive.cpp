#include "runtime/runtime_archive.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"

extern char** environ;

namespace qv {

bool RuntimeClassDataAccepted(const std::string& java) {
  // -Xshare:on turns a refused archive into a failed start instead of a
  // start without sharing; the checksums are only compared when asked for,
  // and a corrupted region would otherwise pass the header checks.
  const char* argv[] = {java.c_str(),
                        "-XX:-UsePerfData",
                        "-Xshare:on",
                        "-XX:+VerifySharedSpaces",
                        "-XX:+PrintSharedArchiveAndExit",
                        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The check lists the archive's classes: nothing for the run log.
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  int spawned =
      posix_spawn(&pid, java.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    LogLine("[Extractor] Class-data archive refused by %s (cannot run it: %s)\n", java.c_str(),
            strerror(spawned));
    return false;
  }
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0 || !WIFEXITED(status)) {
    LogLine("[Extractor] Class-data archive refused by %s (the check did not end normally)\n",
            java.c_str());
    return false;
  }
  if (WEXITSTATUS(status) != 0) {
    LogLine("[Extractor] Class-data archive refused by %s (status %d)\n", java.c_str(),
            WEXITSTATUS(status));
    return false;
  }
  LogLine("[Extractor] Class-data archive accepted by %s\n", java.c_str());
  return true;
}

}  // namespace qv
