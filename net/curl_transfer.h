// One try of a download through the HTTP client: its handles, set up with
// the request rules every try follows (http and https only, https never on
// to http, redirects followed, error statuses failed, TLS verified, the
// rest only of the same file once bytes are had, HTTP_PROXY outside CGI),
// and what the stream's rules noted about its answers. Private to net/;
// used on the downloading thread only.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "net/answer_rules.h"
#include "net/download_times.h"

namespace qv {

struct CurlTransfer {
  using Clock = std::chrono::steady_clock;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;
  // When the server last sent something, or the consumer last made room:
  // time spent blocked on a full buffer is not the server's silence.
  Clock::time_point lastProgress = Clock::now();
  // The current window of the minimum rate and the body bytes received in
  // it; the window moves on by the time spent blocked on a full buffer.
  Clock::time_point windowStart = lastProgress;
  size_t windowBytes = 0;
  std::string url;
  char errorText[CURL_ERROR_SIZE] = {};

  uint64_t rangeFrom = 0;  // the Range asked for starts here (0: none asked)
  AnswerHeaders answer;    // of the latest answer, reset at each status line
  bool accepted = false;   // the answer's body continues the stream
  uint64_t skip = 0;       // bytes of the body the stream already has
  // Where the accepted answer's bytes end in the file (0: not known); no
  // byte at or past it is delivered.
  uint64_t end = 0;
  bool overlong = false;    // the body went on past `end`
  bool overCap = false;     // the file is larger than DownloadOptions::maxBytes
  long noTarget = 0;        // a redirect status that named no place to go
  std::string malformed;    // why the answer cannot be taken at all
  bool unasked = false;     // a part of the file came without a Range asked
  bool stop = false;        // the try is being ended on purpose
  bool changed = false;     // the server's file is another one
  bool startFresh = false;  // what was kept cannot be resumed: ask for all

  CurlTransfer() = default;
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // The URL the failure happened at: the last one of a redirect chain.
  std::string FailingUrl() const;
  // The latest answer's status, and its announced body length (-1: none).
  long Status() const;
  int64_t ContentLength() const;
};

// The text of a URL the HTTP client refuses to start, or empty when it can
// be fetched. Checked up front so that a malformed URL fails at once instead
// of being guessed at. The client must be loaded (Curl()).
std::string UrlProblem(const char* url);

// Sets up `t` as a try of `url` and adds it to its own multi handle: empty
// on success, else what failed ("out of memory", "the transfer could not be
// started"). `from` > 0 with a `validator` asks for the rest from there,
// with If-Range naming the validator. The callbacks get `self`.
std::string StartTransfer(CurlTransfer& t, const std::string& url, const DownloadTimes& times,
                          uint64_t from, const std::string& validator, curl_write_callback header,
                          curl_write_callback body, void* self);

}  // namespace qv
