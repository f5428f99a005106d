// Background work: the stand-in for work at the system's lowest
// ("background") quality of service.
#pragma once

#include <functional>

namespace qv::platform {

// Runs `work` on a thread of its own at the lowest priority the system
// gives, which the processes it starts take with them (each of their
// threads included), and returns when it is done. A system that refuses
// leaves the ordinary priority; `lowered` (when given) tells which.
void RunAtBackgroundPriority(const std::function<void()>& work, bool* lowered = nullptr);

}  // namespace qv::platform
