/*
 * Sorts failures into final ones and ones worth another try, and works out the pause before that
 * try. The classifiers judge a curl code or an HTTP status, RetryAfterSeconds reads a server's
 * wish, and PlanRetry weighs such results against the tries and time spent. Nothing is stored
 * between calls.
 */
#include "net/retry_rules.h"

#include <algorithm>

namespace qv {

using std::chrono::milliseconds;

bool RetryableError(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

bool UnreachableError(CURLcode code) {
  // Each of these codes is also retryable in RetryableError.
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
         code == CURLE_COULDNT_RESOLVE_PROXY;
}

bool RetryableStatus(long status) {
  return status == 408 || status == 429 || status >= 500;
}

long long RetryAfterSeconds(const std::string& value, time_t now) {
  if (value.empty()) return -1;
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    // Nine digits always fit; std::stoll would throw on a number out of range.
    if (value.size() > 9) return kLongestRetryAfterSeconds + 1;
    return std::stoll(value);
  }
  tm when{};
  const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &when);
  // strptime stops where its format ends, so text left over means another format.
  if (!end || *end != '\0') return -1;
  // timegm takes the fields as UTC, whatever the local time zone.
  time_t at = timegm(&when);
  return at <= now ? 0 : static_cast<long long>(at - now);
}

RetryPlan PlanRetry(const std::string& description, bool retryable, bool retriesWanted,
                    int triesStarted, milliseconds elapsed, milliseconds atLeast,
                    const DownloadTimes& times) {
  RetryPlan plan;
  plan.description = description;
  if (!retryable || !retriesWanted || triesStarted >= kMaxTries || elapsed >= times.retryWindow) {
    return plan;
  }
  // Needs triesStarted of at least 1. With a first pause of 1 s and a longest of 15 s, the pauses
  // are 1, 2, 4, 8 and 15 s. The server's minimum is applied after the cap, so a request for 60 s
  // is not cut to 15.
  milliseconds pause = times.firstPause * (1 << (triesStarted - 1));
  pause = std::max(std::min(pause, times.longestPause), atLeast);
  if (elapsed + pause > times.retryWindow) {
    // The server's own pause would end past the download's time.
    plan.description = description + "; the server asks to wait " +
                       std::to_string(pause.count() / 1000) +
                       " s, longer than the download may still take";
    return plan;
  }
  plan.again = true;
  plan.pause = pause;
  return plan;
}

}  // namespace qv
