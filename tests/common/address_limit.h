// Shrinks the address space of the calling (test child) process, so that
// starting another thread fails: its stack does not fit.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace qv::testing {

// Whether the limit can work in this build: a sanitizer's shadow memory
// does not fit one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAddressLimitWorks = false;
#else
inline constexpr bool kAddressLimitWorks = true;
#endif

// Limits the address space to what is mapped now plus `spare` bytes, and
// makes new threads ask for 256 MiB stacks: room for a few buffers, none
// for a thread. false when it could not be set.
inline bool LimitAddressSpace(size_t spare) {
  long pages = 0;
  if (FILE* statm = fopen("/proc/self/statm", "r")) {
    if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
    fclose(statm);
  }
  if (pages <= 0) return false;
  // Threads that ended earlier leave their stacks cached for reuse, and a
  // reused stack needs no new mapping: ask for stacks larger than any
  // cached one, so every new thread needs one.
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool set =
      pthread_attr_setstacksize(&attr, 256u << 20) == 0 && pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  if (!set) return false;
  rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + spare;
  struct rlimit rl = {limit, limit};
  return setrlimit(RLIMIT_AS, &rl) == 0;
}

}  // namespace qv::testing
