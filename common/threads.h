// Starting threads without letting a refusal end the process.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

namespace qv {

// Starts `thread` running `function(args...)`. false when the system cannot
// start another thread (out of threads or address space): std::thread says
// so by throwing, and uncaught that would abort the whole program where the
// caller can simply fail the work it was starting. Any thread.
template <typename Function, typename... Args>
bool TryStartThread(std::thread& thread, Function&& function, Args&&... args) {
  try {
    thread = std::thread(std::forward<Function>(function), std::forward<Args>(args)...);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace qv
