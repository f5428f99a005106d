// Ending a helper process that a test started (a server on loopback).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qv::testsupport {

// Sends SIGTERM to `pid`, waits for it to end and sets `pid` to -1; does
// nothing when `pid` names no process (-1 or 0), so it is safe to call twice.
void TerminateChild(pid_t& pid);

// How StartServerChild ended.
enum class ServerStart { kAnswering, kForkFailed, kEndedAtStart, kSilent };

// Starts the server program `args[0]` with `args` in a child that ends with
// the test (even when the test dies), and waits up to 10 s for it to accept
// connections on 127.0.0.1:port. kAnswering: `pid` is the child's. A child
// that ended or never answered is gone and `pid` is -1 again.
ServerStart StartServerChild(std::vector<std::string> args, int port, pid_t& pid);

// The second user the tests act as, with its group.
inline constexpr uid_t kNobody = 65534;

// Runs `body` in a child process that has become `nobody` (its group, no
// others), as a second user of the machine would; true when the child
// could drop to it and `body` returned true. Needs root.
bool RunAsNobody(const std::function<bool()>& body);

// A child process of `nobody` that holds a flock on `path` (LOCK_SH or
// LOCK_EX) until the object ends, as `flock -s path` would; held() tells
// whether it got the lock (it cannot open a file that is not open to it).
class NobodyLockHolder {
 public:
  NobodyLockHolder(const std::string& path, int operation);
  ~NobodyLockHolder();
  NobodyLockHolder(const NobodyLockHolder&) = delete;
  NobodyLockHolder& operator=(const NobodyLockHolder&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace qv::testsupport
