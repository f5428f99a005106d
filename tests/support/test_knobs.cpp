// Linked into the test builds of the programs only (never installed or
// packaged): before main runs, the knobs that the end-to-end tests set in a
// program's environment become the process's defaults of the modules they
// shorten. A shipped program has no such part and reads none of them.
//
//   QV_DOWNLOAD_TIME_SCALE=F (0 < F <= 1): every download time times F
//                                           (net/download_times.h).
//   QV_INSTALL_LOCK_WAIT_SCALE=F (0 < F <= 1): the wait for another run's
//                                           install times F (common/install_fs.h).
//
// A knob for another module is one more entry of the same kind below.
#include <cstdio>
#include <cstdlib>

#include "common/install_fs.h"
#include "net/download_times.h"

namespace {

// The number in `name`, when it is above 0 and at most 1; else 0 (a value
// that is not one is said on standard error and ignored).
double Scale(const char* name) {
  const char* text = getenv(name);
  if (!text || !*text) return 0;
  char* end = nullptr;
  double scale = strtod(text, &end);
  if (*end != '\0' || !(scale > 0 && scale <= 1)) {
    fprintf(stderr, "%s=%s is not above 0 and at most 1; ignored\n", name, text);
    return 0;
  }
  return scale;
}

struct TestKnobs {
  TestKnobs() {
    if (double scale = Scale("QV_DOWNLOAD_TIME_SCALE"); scale > 0) {
      qv::SetDefaultDownloadTimes(qv::DownloadTimes::Scaled(scale));
    }
    if (double scale = Scale("QV_INSTALL_LOCK_WAIT_SCALE"); scale > 0) {
      qv::SetDefaultInstallLockWait(qv::InstallLockOptions::Scaled(scale).wait);
    }
  }
};

const TestKnobs gKnobs;

}  // namespace
