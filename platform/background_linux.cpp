#include "platform/background.h"

#include <sched.h>
#include <sys/resource.h>

#include <thread>

namespace qv::platform {

void RunAtBackgroundPriority(const std::function<void()>& work, bool* lowered) {
  std::thread([&] {
    // On Linux priorities belong to threads: this one is lowered alone, and
    // a child it starts inherits its policy and nice level. SCHED_IDLE runs
    // below every nice level; any user may lower a thread to it. Nice 19
    // stays in effect where it is refused.
    sched_param param{};
    bool nice = setpriority(PRIO_PROCESS, 0, 19) == 0;
    bool idle = sched_setscheduler(0, SCHED_IDLE, &param) == 0;
    if (lowered) *lowered = nice || idle;
    work();
  }).join();
}

}  // namespace qv::platform
