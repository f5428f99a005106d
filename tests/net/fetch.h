// What the net tests share: random bodies, shortened download times, and
// DownloadIntoBuffer with a consumer thread reading everything, the way a
// pipeline stage does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/downloader.h"

namespace qv {

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Options of a download whose times are the product's times `scale`.
inline DownloadOptions Timed(double scale) {
  DownloadOptions options;
  options.times = DownloadTimes::Scaled(scale);
  return options;
}

// For code under test that makes its own DownloadOptions: the process's
// default download times shortened by `scale` while the object lives.
class ScaledTimes {
 public:
  explicit ScaledTimes(const char* scale) : before_(DefaultDownloadTimes()) {
    SetDefaultDownloadTimes(DownloadTimes::Scaled(strtod(scale, nullptr)));
  }
  ~ScaledTimes() { SetDefaultDownloadTimes(before_); }
  ScaledTimes(const ScaledTimes&) = delete;
  ScaledTimes& operator=(const ScaledTimes&) = delete;

 private:
  DownloadTimes before_;
};

struct Fetched {
  int result = -2;
  std::string bytes;    // what the consumer read
  bool closed = false;  // the buffer was closed when DownloadIntoBuffer returned
  std::string log;      // the system log lines
  std::vector<std::pair<uint64_t, uint64_t>> progress;  // (done, total) as reported
};

// `consumerLimit` makes the consumer stop after that many bytes and close
// the buffer, as a pipeline does once its archive ended.
inline Fetched Fetch(const char* url, int capacity = 102400, size_t consumerLimit = SIZE_MAX,
                     DownloadOptions options = {}) {
  auto buffer = RingBuffer::Create(1, capacity);
  Fetched fetched;
  // The caller's own progress, if any, still hears of each piece.
  options.progress = [&, theirs = options.progress](uint64_t done, uint64_t total) {
    fetched.progress.emplace_back(done, total);
    if (theirs) theirs(done, total);
  };
  std::thread consumer([&] {
    char block[1000];
    int n;
    while ((n = buffer->Read(block, sizeof block)) > 0) {
      fetched.bytes.append(block, static_cast<size_t>(n));
      if (fetched.bytes.size() >= consumerLimit) {
        buffer->Close();
        break;
      }
    }
  });
  ::testing::internal::CaptureStderr();
  fetched.result = DownloadIntoBuffer(url, *buffer, options);
  fetched.log = ::testing::internal::GetCapturedStderr();
  fetched.closed = buffer->IsClosed();
  buffer->Close();  // so that a missing close fails the test instead of hanging it
  consumer.join();
  return fetched;
}

}  // namespace qv
