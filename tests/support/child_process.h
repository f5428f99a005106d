// Ending a helper process that a test started (a server on loopback).
#pragma once

#include <sys/types.h>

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

}  // namespace qv::testsupport
