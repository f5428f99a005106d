#include "common/process.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace qv {

namespace {
std::atomic<void (*)()> failureCleanup{nullptr};
}  // namespace

void SetFailureCleanup(void (*cleanup)()) {
  failureCleanup.store(cleanup);
}

void EndProcess(int status) {
  if (status != 0) {
    // exchange: a second thread ending the process at the same time does
    // not run the cleanup again.
    if (void (*cleanup)() = failureCleanup.exchange(nullptr)) cleanup();
  }
  fflush(stdout);
  fflush(stderr);
  std::exit(status);
}

}  // namespace qv
