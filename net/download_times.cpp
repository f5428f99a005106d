#include "net/download_times.h"

#include <algorithm>
#include <mutex>

namespace qv {

namespace {

// The process's default times, and the lock of it.
std::mutex gDefaultMutex;
DownloadTimes& DefaultTimes() {
  static DownloadTimes times;
  return times;
}

}  // namespace

DownloadTimes DownloadTimes::Scaled(double scale) {
  DownloadTimes times;
  if (!(scale > 0 && scale <= 1)) return times;
  auto scaled = [scale](std::chrono::milliseconds ms) {
    // Never 0: a time of 0 means none at all to the HTTP client.
    return std::max(
        std::chrono::milliseconds(1),
        std::chrono::milliseconds(static_cast<long long>(static_cast<double>(ms.count()) * scale)));
  };
  times.connect = scaled(times.connect);
  times.idle = scaled(times.idle);
  times.rateWindow = scaled(times.rateWindow);
  times.rateBytes = static_cast<size_t>(static_cast<double>(times.rateBytes) * scale);
  times.firstPause = scaled(times.firstPause);
  times.longestPause = scaled(times.longestPause);
  times.retryWindow = scaled(times.retryWindow);
  times.retryAfterScale = scale;
  times.deadlineGrace = scaled(times.deadlineGrace);
  times.deadlinePerMiB = scaled(times.deadlinePerMiB);
  return times;
}

std::chrono::milliseconds DownloadTimes::DeadlineFor(uint64_t bytes) const {
  constexpr uint64_t kMiB = 1 << 20;
  // Whole MiBs and the rest apart, so that no length overflows the product.
  auto perMiB = static_cast<uint64_t>(deadlinePerMiB.count());
  uint64_t ms = bytes / kMiB * perMiB + bytes % kMiB * perMiB / kMiB;
  return deadlineGrace + std::chrono::milliseconds(
                             static_cast<long long>(std::min<uint64_t>(ms, uint64_t{1} << 50)));
}

DownloadTimes DefaultDownloadTimes() {
  std::lock_guard lock(gDefaultMutex);
  return DefaultTimes();
}

void SetDefaultDownloadTimes(const DownloadTimes& times) {
  std::lock_guard lock(gDefaultMutex);
  DefaultTimes() = times;
}

}  // namespace qv
