// The one way the flow ends the process.
#pragma once

namespace qv {

// Flushes standard output and standard error and ends the process with
// `status` through exit(), so atexit handlers and death tests see it.
// Callers log their reason before calling.
[[noreturn]] void EndProcess(int status);

}  // namespace qv
