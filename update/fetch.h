// The updater's two transfers: the release file, asked for conditionally and
// read up to a small bound, and an archive the release names, written to a
// new file and stopped at the length the release gives.
//
// Both follow redirects only within their scheme's safety: a request that
// began over https never follows a redirect to plain http. TLS peers and
// host names are verified. A server that trickles (less than 1 KiB/s over
// 30 s) or does not connect within 10 s fails the transfer; an answer of
// 400 or above is a failure, never a body.
//
// Blocking, on the calling thread; nothing is logged here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::update {

struct Fetched {
  enum class Status { kBody, kNotModified, kFailed } status = Status::kFailed;
  std::string body;
  std::string etag;
  std::string lastModified;
  std::string error;       // for kFailed: what went wrong, with the URL
  long httpStatus = 0;     // the last answer's status; 0 when none came
  std::string retryAfter;  // that answer's Retry-After, as sent
};

// GET `url`, with If-None-Match / If-Modified-Since when given. kBody with
// at most `limit` bytes (more fails the transfer as soon as they arrive),
// kNotModified for a 304.
Fetched FetchSmall(const std::string& url, size_t limit, const std::string& etag,
                   const std::string& lastModified);

// GET `url` into a new file at `path` (exclusive, no-follow, mode 0600),
// which must not exist yet. True when exactly `length` bytes arrived; a
// longer body is stopped at `length` + 1 bytes and fails, as does a shorter
// one, and so does a transfer still running past the deadline its length
// gives (DownloadTimes::DeadlineFor of the process's default times), so
// that a server sending just above the minimum rate cannot hold it for
// hours. The file is removed on failure; `error` says why.
bool FetchToFile(const std::string& url, const std::string& path, int64_t length,
                 std::string& error);

}  // namespace qv::update
