// The one way the flow ends the process.
#pragma once

namespace qv {

// Flushes standard output and standard error and ends the process with
// `status` through exit(), so atexit handlers and death tests see it.
// Callers log their reason before calling. With a status other than 0 the
// failure cleanup, if one is set, runs first (once, on the calling thread).
[[noreturn]] void EndProcess(int status);

// What a failed run removes before it ends (the folders it was filling).
// Set by the thread that owns those folders; nullptr clears it.
void SetFailureCleanup(void (*cleanup)());

}  // namespace qv
