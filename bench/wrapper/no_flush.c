/* Preloaded into the wrapper by bench/wrapper/run.sh to measure what
 * flushing an install to disk costs: every flush returns at once, as if the
 * disk had taken everything. Never used outside the benchmark. */
#define _GNU_SOURCE
#include <unistd.h>

int syncfs(int fd) {
  (void)fd;
  return 0;
}

int fsync(int fd) {
  (void)fd;
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  return 0;
}
