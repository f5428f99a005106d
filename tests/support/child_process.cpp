/*
 * Forks the helper processes of a test and reaps them with waitpid. StartServerChild leaves a
 * running server's pid with its caller, who ends it through TerminateChild. RunAsNobody and
 * NobodyLockHolder fork without an exec, and their children drop root through BecomeNobody before
 * doing any work.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/support/nginx_server.h"

namespace qv::testsupport {

void TerminateChild(pid_t& pid) {
  // Passed to kill, 0 would signal the caller's process group and -1 every process it may signal.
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
    // WNOHANG gives 0 while the child runs. A match means it has ended and been reaped, so its pid
    // must not be used again.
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

namespace {

bool BecomeNobody() {
  // The uid goes last: without root the process could no longer change its groups.
  return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

}  // namespace

bool RunAsNobody(const std::function<bool()>& body) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    _exit(BecomeNobody() && body() ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

NobodyLockHolder::NobodyLockHolder(const std::string& path, int operation) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    char answer = 'n';
    if (BecomeNobody()) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // LOCK_NB turns a conflicting lock into the answer 'n' instead of blocking the constructor.
      if (fd >= 0 && flock(fd, operation | LOCK_NB) == 0) answer = 'y';
    }
    if (write(ready[1], &answer, 1) != 1 || answer != 'y') _exit(1);
    for (;;) pause();
  }
  // With this end still open, the read below would not see end of file if the child died without
  // answering.
  close(ready[1]);
  char answer = 'n';
  if (pid_ > 0 && read(ready[0], &answer, 1) != 1) answer = 'n';
  close(ready[0]);
  held_ = answer == 'y';
}

NobodyLockHolder::~NobodyLockHolder() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace qv::testsupport
