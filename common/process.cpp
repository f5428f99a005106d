#include "common/process.h"

#include <cstdio>
#include <cstdlib>

namespace qv {

void EndProcess(int status) {
  fflush(stdout);
  fflush(stderr);
  std::exit(status);
}

}  // namespace qv
