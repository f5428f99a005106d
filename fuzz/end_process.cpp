// The harnesses' EndProcess and their shared helpers (fuzz_support.h).
#include <pthread.h>

#include <cstdio>
#include <filesystem>

#include "common/process.h"
#include "fuzz/fuzz_support.h"

namespace qv {

namespace {
// Set by RunToEnd on its calling thread and never reset; other threads keep their own false.
thread_local bool tHarnessThread = false;
}  // namespace

void EndProcess(int status) {
  fflush(stdout);
  fflush(stderr);
  if (tHarnessThread) throw fuzz::ProcessEnded{status};
  // Ends the calling thread alone; `status` is dropped here.
  pthread_exit(nullptr);
}

namespace fuzz {

void RunToEnd(const std::function<void()>& body) {
  tHarnessThread = true;
  try {
    body();
  } catch (const ProcessEnded&) {
  }
}

const std::string& FreshWorkFolder(const char* harness) {
  // Built on the first call only; later calls return this same path whatever `harness` they pass.
  static const std::string folder =
      (std::filesystem::current_path() / "fuzz-work" / harness).string();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  return folder;
}

FILE* OpenBytes(const uint8_t* data, size_t size) {
  // fmemopen refuses a zero-length buffer.
  if (size == 0) return fopen("/dev/null", "rb");
  // The stream reads `data` in place, so the bytes must outlive it; "rb" never writes through the
  // cast.
  return fmemopen(const_cast<uint8_t*>(data), size, "rb");
}

std::vector<std::string> SplitAtNul(const uint8_t* data, size_t size) {
  // One part exists from the start, so n NULs give n + 1 parts: "a\0b\0" yields "a", "b" and "",
  // and empty input one empty string.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  return parts;
}

}  // namespace fuzz
}  // namespace qv
