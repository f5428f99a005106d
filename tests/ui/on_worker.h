// Runs a test body on a worker thread while the test's main thread runs the
// main-thread loop, the way the wrapper drives its window.
#pragma once

#include <functional>
#include <thread>

#include "platform/run_loop.h"

namespace qv::testing {

inline void OnWorker(const std::function<void()>& body) {
  platform::InitMainThread();
  std::thread worker([&] {
    body();
    platform::StopRunLoop();
  });
  platform::RunMainLoop();
  worker.join();
}

}  // namespace qv::testing
