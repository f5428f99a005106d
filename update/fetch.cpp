/*
 * Fetches over HTTP through libcurl's multi interface, either into a bounded string or into a new
 * file of an exact length. The two public functions each put a body callback into a Transfer and
 * pass it to Run, which blocks until the transfer ends, fails or passes its deadline. The
 * callbacks run on the calling thread inside Run and write to the caller's locals. A callback that
 * returns false stops the transfer, and curl then reports just a generic write error, so the
 * callers keep flags for the real reason and look at them before Run's result.
 */
#include "update/fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include "common/fd.h"
#include "net/curl_api.h"
#include "net/download_times.h"

namespace qv::update {

namespace {

constexpr long kConnectTimeoutMs = 10000;
constexpr long kLowSpeedBytes = 1024;
constexpr long kLowSpeedSeconds = 30;
constexpr long kMaxRedirects = 5;

// Passed to curl as the user pointer of both callbacks, so it has to outlive the call to Run. The
// header fields describe the last answer of a redirect chain.
struct Transfer {
  std::function<bool(const char*, size_t)> body;  // false stops the transfer
  std::string etag;
  std::string lastModified;
  std::string retryAfter;
};

// The line comes from curl without a terminating null, so all reads are bounded by `n`. `name`
// includes the colon: "ETag:" on the line `ETag: "a1"` gives `"a1"`, with the quotes kept. An
// empty result means another header or one without a value; OnHeader treats both alike.
std::string HeaderValue(const char* line, size_t n, const char* name) {
  size_t nameLength = strlen(name);
  if (n <= nameLength || strncasecmp(line, name, nameLength) != 0) return "";
  std::string value(line + nameLength, n - nameLength);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.pop_back();
  }
  return value;
}

size_t OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t n = size * count;
  // A new answer (after a redirect) starts its own headers.
  if (n >= 5 && strncmp(data, "HTTP/", 5) == 0) {
    // Without this, a validator sent along with a redirect could be stored as if it belonged to
    // the final body.
    t->etag.clear();
    t->lastModified.clear();
    t->retryAfter.clear();
  }
  if (std::string v = HeaderValue(data, n, "ETag:"); !v.empty()) t->etag = v;
  if (std::string v = HeaderValue(data, n, "Last-Modified:"); !v.empty()) t->lastModified = v;
  if (std::string v = HeaderValue(data, n, "Retry-After:"); !v.empty()) t->retryAfter = v;
  return n;
}

// Returning fewer bytes than were offered is how a curl write callback aborts, so a refused chunk
// returns 0.
size_t OnBody(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t n = size * count;
  return t->body(data, n) ? n : 0;
}

// Runs one GET; the HTTP status in `status` (0 when none arrived). False
// with `error` for a transfer that failed or was stopped.
bool Run(const std::string& url, Transfer& t, curl_slist* headers, long& status, std::string& error,
         std::chrono::milliseconds deadline = std::chrono::milliseconds(0)) {
  status = 0;
  const auto started = std::chrono::steady_clock::now();
  bool late = false;
  const CurlApi* curl = Curl();
  if (!curl) {
    error = "the HTTP client library could not be loaded";
    return false;
  }
  // The scheme is matched without regard to case, and the answer also decides below which schemes
  // a redirect may lead to.
  bool https = strncasecmp(url.c_str(), "https://", 8) == 0;
  if (!https && strncasecmp(url.c_str(), "http://", 7) != 0) {
    error = "not an http or https URL: " + url;
    return false;
  }
  CURLM* multi = curl->multi_init();
  CURL* e = curl->easy_init();
  if (!multi || !e) {
    if (e) curl->easy_cleanup(e);
    if (multi) curl->multi_cleanup(multi);
    error = "out of memory";
    return false;
  }
  char errorText[CURL_ERROR_SIZE] = "";
  curl->easy_setopt(e, CURLOPT_URL, url.c_str());
  curl->easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  // Keeps curl from using signals for its timeouts, which would not be safe in a process with
  // several threads.
  curl->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // What began over https stays on https.
  curl->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl->easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl->easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl->easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  // An answer of 400 or above becomes a transfer error, so an error page does not reach the body
  // callback as if it were the file.
  curl->easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  curl->easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl->easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl->easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl->easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (headers) curl->easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  CURLcode result = CURLE_OK;
  bool added = curl->multi_add_handle(multi, e) == CURLM_OK;
  if (!added) result = CURLE_FAILED_INIT;
  for (int running = 1; added && running > 0;) {
    if (curl->multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    // Tested only while the transfer still runs, so one that completes in the same round as the
    // deadline counts as done. The poll below waits at most 200 ms, which bounds how late an idle
    // transfer is noticed. A deadline of 0 means none.
    if (deadline.count() > 0 && running > 0 &&
        std::chrono::steady_clock::now() - started >= deadline) {
      late = true;
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    if (running > 0) curl->multi_poll(multi, nullptr, 0, 200, nullptr);
  }
  int left = 0;
  // With the multi interface, `running` falling to 0 says that the transfer ended, not that it
  // succeeded; its result comes in this message. After a missed deadline the queue is not read, so
  // the timeout set above stands.
  while (CURLMsg* m = added && !late ? curl->multi_info_read(multi, &left) : nullptr) {
    if (m->msg == CURLMSG_DONE) result = m->data.result;
  }
  // Read for failures too, and before the handle is cleaned up, so that callers can tell a 404
  // from no answer at all.
  curl->easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK) {
    error = std::string(errorText[0] ? errorText : curl->easy_strerror(result)) + " (" + url + ")";
    if (result == CURLE_UNSUPPORTED_PROTOCOL && https) {
      error = "a redirect from https to plain http was refused (" + url + ")";
    }
    if (late) {
      // Rounded up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2 s.
      error = "the transfer did not end within its deadline of " +
              std::to_string((deadline.count() + 999) / 1000) + " s (" + url + ")";
    }
  }
  if (added) curl->multi_remove_handle(multi, e);
  curl->easy_cleanup(e);
  curl->multi_cleanup(multi);
  return result == CURLE_OK;
}

}  // namespace

Fetched FetchSmall(const std::string& url, size_t limit, const std::string& etag,
                   const std::string& lastModified) {
  Fetched f;
  Transfer t;
  bool tooLong = false;
  t.body = [&](const char* data, size_t n) {
    // `limit` itself is allowed: with a limit of 100 and 90 bytes held, a chunk of 10 is taken,
    // while one of 11 is dropped whole and ends the transfer.
    if (f.body.size() + n > limit) {
      tooLong = true;
      return false;
    }
    f.body.append(data, n);
    return true;
  };
  const CurlApi* curl = Curl();
  curl_slist* headers = nullptr;
  if (curl && !etag.empty())
    headers = curl->slist_append(headers, ("If-None-Match: " + etag).c_str());
  if (curl && !lastModified.empty()) {
    headers = curl->slist_append(headers, ("If-Modified-Since: " + lastModified).c_str());
  }
  long status = 0;
  bool ok = Run(url, t, headers, status, f.error);
  // curl uses the list without copying it, so it may be freed only once Run has returned.
  if (headers) curl->slist_free_all(headers);
  if (tooLong) {
    f.error = "the answer is longer than " + std::to_string(limit) + " bytes (" + url + ")";
  } else if (ok && status == 304) {
    f.status = Fetched::Status::kNotModified;
  } else if (ok) {
    f.status = Fetched::Status::kBody;
  }
  // The status starts as kFailed and only the branches above change it, so a partial body from a
  // broken transfer is dropped here.
  if (f.status == Fetched::Status::kFailed) f.body.clear();
  f.etag = t.etag;
  f.lastModified = t.lastModified;
  f.httpStatus = status;
  f.retryAfter = t.retryAfter;
  return f;
}

bool FetchToFile(const std::string& url, const std::string& path, int64_t length,
                 std::string& error) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Returns before the unlink at the end: with O_EXCL a failure can mean that the path already
  // exists, and that file is not this call's to remove.
  if (fd.get() < 0) {
    error = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  int64_t have = 0;
  bool tooLong = false, writeFailed = false;
  Transfer t;
  t.body = [&](const char* data, size_t n) {
    if (have + static_cast<int64_t>(n) > length) {
      tooLong = true;
      return false;
    }
    // write() may take less than it was given, so the rest of the chunk is offered again.
    for (size_t done = 0; done < n;) {
      ssize_t w = write(fd.get(), data + done, n - done);
      if (w <= 0) {
        writeFailed = true;
        return false;
      }
      done += static_cast<size_t>(w);
    }
    have += static_cast<int64_t>(n);
    return true;
  };
  long status = 0;
  // A negative length is raised to 0 before the cast, which would otherwise turn -1 into an
  // enormous size and deadline. Such a length cannot succeed anyway, as `have` starts at 0.
  bool ok =
      Run(url, t, nullptr, status, error,
          DefaultDownloadTimes().DeadlineFor(static_cast<uint64_t>(std::max<int64_t>(0, length))));
  if (tooLong) {
    error = "the archive is longer than the " + std::to_string(length) +
            " bytes the release file names (" + url + ")";
  } else if (writeFailed) {
    error = "cannot write " + path + ": " + strerror(errno);
  } else if (ok && have != length) {
    error = "the archive has " + std::to_string(have) + " bytes, not the " +
            std::to_string(length) + " the release file names (" + url + ")";
  }
  bool whole = ok && !tooLong && !writeFailed && have == length;
  // Some write errors show up only when the data is flushed or the file closed, so success is
  // reported after both.
  if (whole && (fsync(fd.get()) != 0 || !fd.Close())) {
    error = "cannot write " + path + ": " + strerror(errno);
    whole = false;
  }
  if (!whole) unlink(path.c_str());
  return whole;
}

}  // namespace qv::update
