// The times of a download: how long to wait for a connection, for the next
// byte and for a minimum amount of bytes, how long to pause between tries,
// and how long a download may go on retrying.
//
// Every DownloadOptions starts with DefaultDownloadTimes(): the product's
// own times, unless the process has set others. Tests of the downloader pass
// their shorter times in the options they hand it; the test builds of the
// programs (tests/support/test_knobs.cpp, never installed or packaged) set
// the process's default once before main, so that every download the program
// makes deep in its flow runs on them. No shipped program sets it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qv {

struct DownloadTimes {
  std::chrono::milliseconds connect{10000};
  // A try that receives nothing for this long fails, as the platform's URL
  // loading system times out an idle request.
  std::chrono::milliseconds idle{10000};
  // A server that keeps the transfer alive with a byte now and then must
  // still send at least `rateBytes` in every such window (1 KiB/s), or the
  // try fails the same way.
  std::chrono::milliseconds rateWindow{30000};
  size_t rateBytes = 30 * 1024;
  // The pause before the second try; each next one is twice as long.
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds longestPause{15000};
  // No retry starts once the download has run this long.
  std::chrono::milliseconds retryWindow{30 * 60 * 1000};
  // A server's Retry-After, in seconds, is taken times this.
  double retryAfterScale = 1;
  // The deadline of a transfer whose length is known beforehand
  // (DeadlineFor): this much for setting it up (past the first rate window,
  // so that a server far too slow is told so by the rate), and this much for
  // each MiB, an average of 16 KiB/s. A transfer that keeps just above the
  // minimum rate must still end in a time its length warrants.
  std::chrono::milliseconds deadlineGrace{60000};
  std::chrono::milliseconds deadlinePerMiB{64000};

  // How long a transfer of `bytes` may take in all.
  std::chrono::milliseconds DeadlineFor(uint64_t bytes) const;

  // The product's times, every one of them (the minimum amount of a rate
  // window and a server's Retry-After with them) times `scale`, which must
  // be above 0 and at most 1 (anything else gives the product's times).
  static DownloadTimes Scaled(double scale);
};

// The times a DownloadOptions starts with; the product's unless
// SetDefaultDownloadTimes was called. Any thread.
DownloadTimes DefaultDownloadTimes();
// For the test builds of the programs and for tests of code that makes its
// own DownloadOptions: the times of every DownloadOptions made afterwards.
// Any thread; downloads already set up keep theirs.
void SetDefaultDownloadTimes(const DownloadTimes& times);

}  // namespace qv
