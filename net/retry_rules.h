// The retry rules of a download: which failures another try may not meet,
// how long to pause before it, and how many tries a download gets. Pure
// functions of the failure and the download's times; private to net/.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <ctime>
#include <string>

#include "net/download_times.h"

namespace qv {

// Tries of one download, the first included.
constexpr int kMaxTries = 6;
// Tries while the server has not answered once in this download and cannot
// be reached at all (refused, no such host): no network, or a wrong URL, is
// told within a few seconds instead of after every pause.
constexpr int kUnreachableTries = 3;
// A Retry-After beyond this many seconds is not waited for whatever the
// download's time left; it also keeps the number in range.
constexpr long long kLongestRetryAfterSeconds = 24 * 60 * 60;

// Failures of the network that another try may not meet. Everything else
// (a refused certificate, a malformed answer, our own abort) is final.
bool RetryableError(CURLcode code);

// The server could not be reached: no answer of it was involved.
bool UnreachableError(CURLcode code);

// An error status that another try may not meet: 408, 429 and 5xx.
bool RetryableStatus(long status);

// A Retry-After value in seconds from `now`: delta-seconds (more than
// kLongestRetryAfterSeconds for a number too long to read), or an HTTP date
// (IMF-fixdate; a past one is 0). -1 for anything else, which is ignored.
long long RetryAfterSeconds(const std::string& value, time_t now);

// What follows a try that ended without the whole file.
struct RetryPlan {
  bool again = false;  // false: the download fails with `description`
  std::string description;
  std::chrono::milliseconds pause{0};  // before the next try, when `again`
};

// The plan after the `triesStarted`-th try failed with `description` (a
// failure another try may meet when `retryable`), `elapsed` after the
// download began: the pause doubles from the first one up to the longest,
// and is at least `atLeast` (what the server asked for); no try when the
// tries or the download's time are spent, or when the pause would end past
// that time (the description then says so).
RetryPlan PlanRetry(const std::string& description, bool retryable, bool retriesWanted,
                    int triesStarted, std::chrono::milliseconds elapsed,
                    std::chrono::milliseconds atLeast, const DownloadTimes& times);

}  // namespace qv
