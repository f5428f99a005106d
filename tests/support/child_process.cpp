#include "tests/support/child_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/support/nginx_server.h"

namespace qv::testsupport {

void TerminateChild(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

ServerStart StartServerChild(std::vector<std::string> args, int port, pid_t& pid) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid = fork();
  if (pid < 0) {
    pid = -1;
    return ServerStart::kForkFailed;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    execv(argv[0], argv.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return ServerStart::kEndedAtStart;
    }
    if (PortAnswers(port)) return ServerStart::kAnswering;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  TerminateChild(pid);
  return ServerStart::kSilent;
}

}  // namespace qv::testsupport
