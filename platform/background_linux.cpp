#include "platform/background.h"

#include <sys/resource.h>

#include <thread>

namespace qv::platform {

void RunAtBackgroundPriority(const std::function<void()>& work, bool* lowered) {
  std::thread([&] {
    // On Linux priorities belong to threads: this one is lowered alone, and
    // a child it starts inherits its nice level. Nice 19, the lowest, rather
    // than SCHED_IDLE: on a machine that is busy for a long while, an idle
    // task gets no time at all, and a background job that never ends keeps
    // what it reads in use.
    bool nice = setpriority(PRIO_PROCESS, 0, 19) == 0;
    if (lowered) *lowered = nice;
    work();
  }).join();
}

}  // namespace qv::platform
