#include "tests/support/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace qv::testsupport {

void TerminateChild(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

}  // namespace qv::testsupport
