// Ending a helper process that a test started (a server on loopback).
#pragma once

#include <sys/types.h>

namespace qv::testsupport {

// Sends SIGTERM to `pid`, waits for it to end and sets `pid` to -1; does
// nothing when `pid` names no process (-1 or 0), so it is safe to call twice.
void TerminateChild(pid_t& pid);

}  // namespace qv::testsupport
