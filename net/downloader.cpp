#include "net/downloader.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "common/log.h"
#include "net/curl_api.h"
#include "platform/system_log.h"

namespace qv {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr long kMaxRedirects = 20;
// The update server speaks HTTP or HTTPS, and a redirect may not lead
// anywhere else.
constexpr const char* kProtocols = "http,https";
// Tries of one download, the first included.
constexpr int kMaxTries = 6;
// Tries while the server has not answered once in this download and cannot
// be reached at all (refused, no such host): no network, or a wrong URL, is
// told within a few seconds instead of after every pause.
constexpr int kUnreachableTries = 3;
// A Retry-After beyond this many seconds is not waited for whatever the
// download's time left; it also keeps the number in range.
constexpr long long kLongestRetryAfterSeconds = 24 * 60 * 60;
// Bytes of a kept partial download read at a time to feed the stream.
constexpr size_t kKeptChunk = 65536;

// The text of a URL the HTTP client refuses to start, or empty when it can
// be fetched. Checked up front so that a malformed URL fails at once instead
// of being guessed at.
std::string UrlProblem(const char* url) {
  if (!url || !*url) return "unsupported URL";
  CURLU* parsed = Curl()->url();
  if (!parsed) return "out of memory";
  std::string problem;
  CURLUcode rc = Curl()->url_set(parsed, CURLUPART_URL, url, 0);
  if (rc != CURLUE_OK) {
    problem = Curl()->url_strerror(rc);
  } else {
    char* scheme = nullptr;
    if (Curl()->url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
        (strcmp(scheme, "http") != 0 && strcmp(scheme, "https") != 0)) {
      problem = "unsupported URL";
    }
    Curl()->free(scheme);
  }
  Curl()->url_cleanup(parsed);
  return problem;
}

// Failures of the network that another try may not meet. Everything else
// (a refused certificate, a malformed answer, our own abort) is final.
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

// The server could not be reached: no answer of it was involved.
bool UnreachableError(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
         code == CURLE_COULDNT_RESOLVE_PROXY;
}

bool RetryableStatus(long status) {
  return status == 408 || status == 429 || status >= 500;
}

std::string Trimmed(std::string text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  text.erase(end == std::string::npos ? 0 : end + 1);
  text.erase(0, text.find_first_not_of(" \t"));
  return text;
}

// "bytes FIRST-LAST/SIZE": false for anything else ("*" sizes included).
bool ParseContentRange(const std::string& value, uint64_t& first, uint64_t& last, uint64_t& size) {
  unsigned long long a, b, c;
  char end;
  if (sscanf(value.c_str(), "bytes %llu-%llu/%llu%c", &a, &b, &c, &end) != 3) return false;
  first = a;
  last = b;
  size = c;
  return first <= last && last < size;
}

// A Retry-After value in seconds from now: delta-seconds, or an HTTP date
// (IMF-fixdate; a past one is 0). -1 for anything else, which is ignored.
long long RetryAfterSeconds(const std::string& value, time_t now) {
  if (value.empty()) return -1;
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    if (value.size() > 9) return kLongestRetryAfterSeconds + 1;
    return std::stoll(value);
  }
  tm when{};
  const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &when);
  if (!end || *end != '\0') return -1;
  time_t at = timegm(&when);
  return at <= now ? 0 : static_cast<long long>(at - now);
}

}  // namespace

// One try: the HTTP client's handles and what its answers said.
struct Downloader::Transfer {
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
  // The headers of the latest answer, reset at each status line.
  std::string etag;
  std::string lastModified;
  std::string contentRange;
  std::string retryAfter;
  bool location = false;  // the answer names a place to go (a redirect to follow)
  bool accepted = false;  // the answer's body continues the stream
  uint64_t skip = 0;      // bytes of the body the stream already has
  // Where the accepted answer's bytes end in the file (0: not known); no
  // byte at or past it is delivered.
  uint64_t end = 0;
  bool overlong = false;    // the body went on past `end`
  long noTarget = 0;        // a redirect status that named no place to go
  std::string malformed;    // why the answer cannot be taken at all
  bool unasked = false;     // a part of the file came without a Range asked
  bool stop = false;        // the try is being ended on purpose
  bool changed = false;     // the server's file is another one
  bool startFresh = false;  // what was kept cannot be resumed: ask for all

  // The URL the failure happened at: the last one of a redirect chain.
  std::string FailingUrl() const {
    const char* effective = nullptr;
    if (easy) Curl()->easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    return effective ? effective : url;
  }

  // The answer's validator: a strong ETag, else Last-Modified. A weak ETag
  // may not name a range (If-Range compares strongly).
  std::string Validator() const {
    if (!etag.empty() && etag.rfind("W/", 0) != 0) return etag;
    return lastModified;
  }

  ~Transfer() {
    if (added) Curl()->multi_remove_handle(multi, easy);
    if (easy) Curl()->easy_cleanup(easy);
    if (multi) Curl()->multi_cleanup(multi);
    if (headers) Curl()->slist_free_all(headers);
  }
};

Downloader::Downloader() = default;

Downloader::~Downloader() = default;

void Downloader::setBuffer(RingBuffer* buffer) {
  buffer_ = buffer;
}

void Downloader::setOptions(DownloadOptions options) {
  options_ = std::move(options);
}

// ------------------------------------------------------------------ Events

void Downloader::DidReceiveResponse() {}

void Downloader::DidReceiveData(std::span<const uint8_t> data) {
  if (!buffer_ || data.empty() || consumerGone_) return;
  const size_t piece = static_cast<size_t>(buffer_->capacity());
  for (size_t offset = 0; offset < data.size(); offset += piece) {
    size_t n = std::min(piece, data.size() - offset);
    // A closed buffer may still have room, and Write would take the bytes.
    if (buffer_->IsClosed() || buffer_->Write(data.data() + offset, static_cast<int>(n)) < 0) {
      consumerGone_ = true;
      return;
    }
  }
}

void Downloader::DidFinishLoading() {
  if (buffer_) buffer_->Close();
  returnCode_ = 0;
}

void Downloader::Abandon() {
  platform::SystemLogF("Download abandoned: nothing reads it any more (%s)",
                       transfer_ ? transfer_->FailingUrl().c_str() : url_.c_str());
  consumerGone_ = true;
  returnCode_ = 2;
}

void Downloader::DidFailWithError(const std::string& description, const std::string& failingUrl) {
  platform::SystemLogF("Download failed! Error - %s (%s)", description.c_str(), failingUrl.c_str());
  LogLine("[Streamer] [Downloader] Download failed: %s (%s)\n", description.c_str(),
          failingUrl.c_str());
  // The consumer must see a cut stream, not an archive that merely ended.
  if (buffer_) buffer_->Fail();
  returnCode_ = 1;
}

void Downloader::FileChanged(const std::string& failingUrl) {
  platform::SystemLogF(
      "Download restarts: the file on the server is not the one it began with (%s)",
      failingUrl.c_str());
  LogLine(
      "[Streamer] [Downloader] The file on the server changed during the download; it starts "
      "over (%s)\n",
      failingUrl.c_str());
  // What was kept belongs to the file that is gone.
  if (partial_) partial_->Remove();
  if (buffer_) buffer_->Fail();
  returnCode_ = 3;
}

// ---------------------------------------------------------------- Stream

void Downloader::Deliver(std::span<const uint8_t> data, bool report) {
  DidReceiveData(data);
  if (consumerGone_) return;
  delivered_ += data.size();
  if (report && options_.progress) options_.progress(delivered_, total_);
}

bool Downloader::AcceptAnswer() {
  Transfer* t = transfer_.get();
  long status = 0;
  Curl()->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  std::string validator = t->Validator();
  curl_off_t length = -1;  // the body's announced length (-1: not announced)
  Curl()->easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (status == 206) {
    uint64_t first = 0, last = 0, size = 0;
    bool ranged = ParseContentRange(t->contentRange, first, last, size);
    // A part whose length is not its range's is no part of any file.
    if (ranged && length >= 0 && static_cast<uint64_t>(length) != last - first + 1) {
      t->malformed = "the server's partial answer announces " + std::to_string(length) +
                     " bytes for the range " + t->contentRange;
      return false;
    }
    bool continues = t->rangeFrom > 0 && ranged && first == t->rangeFrom && last + 1 == size &&
                     size == total_ && (validator.empty() || validator == validator_);
    if (!continues) {
      if (delivered_ > 0) {
        t->changed = true;
        return false;
      }
      if (t->rangeFrom == 0) {
        // Nothing was asked for but the whole file: a part of it is not
        // what a stream can begin with.
        t->unasked = true;
        return false;
      }
      // Only kept bytes are at stake: drop them and ask for the whole file.
      partial_->Remove();
      kept_ = 0;
      validator_.clear();
      total_ = 0;
      t->startFresh = true;
      return false;
    }
    LogLine("[Streamer] [Downloader] Resuming at byte %llu of %llu (%s)\n",
            static_cast<unsigned long long>(first), static_cast<unsigned long long>(size),
            t->FailingUrl().c_str());
    t->end = last + 1;
  } else {
    if (delivered_ > 0) {
      // A server that ignores Range sends the whole file again: the same
      // file, by validator and size, continues after what the stream has.
      // A whole file of unknown size, or shorter than what the stream
      // already has, is another one.
      bool sameFile = t->rangeFrom > 0 && !validator.empty() && validator == validator_ &&
                      total_ > 0 && length >= 0 && static_cast<uint64_t>(length) == total_;
      if (!sameFile) {
        t->changed = true;
        return false;
      }
      t->skip = delivered_;
      LogLine(
          "[Streamer] [Downloader] The server sent the whole file again; skipping the %llu "
          "bytes already taken (%s)\n",
          static_cast<unsigned long long>(delivered_), t->FailingUrl().c_str());
    } else {
      // Nothing delivered yet: the stream begins with this answer.
      if (kept_ > 0) {
        LogLine(
            "[Streamer] [Downloader] The server sent the whole file; the %llu bytes kept "
            "from an earlier run are dropped (%s)\n",
            static_cast<unsigned long long>(kept_), t->FailingUrl().c_str());
        kept_ = 0;
      }
      validator_ = validator;
      total_ = length > 0 ? static_cast<uint64_t>(length) : 0;
      if (partial_) partial_->Begin(url_, validator_, total_);
    }
    t->end = total_;
  }
  t->accepted = true;
  DidReceiveResponse();
  return true;
}

bool Downloader::FeedKeptBytes() {
  std::vector<uint8_t> chunk(kKeptChunk);
  while (kept_ > 0 && !consumerGone_) {
    ssize_t n = partial_->Read(delivered_, chunk.data(), std::min<uint64_t>(kept_, chunk.size()));
    if (n <= 0) {
      platform::SystemLogF("Partial download: the kept bytes cannot be read (%s)\n", url_.c_str());
      partial_->Remove();
      kept_ = 0;
      validator_.clear();
      if (delivered_ > 0) {
        transfer_->changed = true;
      } else {
        total_ = 0;
        transfer_->startFresh = true;
      }
      return false;
    }
    kept_ -= static_cast<uint64_t>(n);
    // Progress tells where the resumed transfer goes on from, with the
    // first piece that arrived.
    Deliver(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(n)), false);
  }
  return !consumerGone_;
}

void Downloader::TakeBody(const uint8_t* data, size_t length) {
  Transfer* t = transfer_.get();
  if (!t->accepted) return;
  size_t skip = static_cast<size_t>(std::min<uint64_t>(t->skip, length));
  t->skip -= skip;
  data += skip;
  length -= skip;
  if (length == 0) return;
  uint64_t at = delivered_ + kept_;  // where these bytes lie in the file
  if (t->end > 0 && at + length > t->end) {
    // More than the answer announced: the bytes up to its end are taken,
    // the rest is no part of the file and the try ends.
    length = static_cast<size_t>(t->end - std::min(at, t->end));
    t->overlong = true;
    t->stop = true;
    if (length == 0) return;
  }
  if (partial_ && partial_->keeping()) {
    // With the last byte here nothing is left to resume; the files go
    // before the consumer can see the end, so a whole archive that fails
    // its check is never resumed by a later run.
    if (total_ > 0 && at + length >= total_) {
      partial_->Remove();
    } else {
      partial_->Append(at, data, length);
    }
  }
  if (kept_ > 0 && !FeedKeptBytes()) return;
  Deliver(std::span<const uint8_t>(data, length));
}

// ---------------------------------------------------------------- Transfer

// Called for every header line of every answer, the status line first and
// an empty line last. The empty line completes an answer; interim (1xx)
// answers and redirects that are followed say nothing about the stream.
size_t Downloader::HeaderCallback(char* data, size_t size, size_t count, void* self) {
  auto* downloader = static_cast<Downloader*>(self);
  Transfer* t = downloader->transfer_.get();
  size_t length = size * count;
  t->lastProgress = Clock::now();
  std::string line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    downloader->answered_ = true;
    t->etag.clear();
    t->lastModified.clear();
    t->contentRange.clear();
    t->retryAfter.clear();
    t->location = false;
    return length;
  }
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::string value = Trimmed(line.substr(colon + 1));
    if (strcasecmp(name.c_str(), "ETag") == 0) t->etag = value;
    if (strcasecmp(name.c_str(), "Last-Modified") == 0) t->lastModified = value;
    if (strcasecmp(name.c_str(), "Content-Range") == 0) t->contentRange = value;
    if (strcasecmp(name.c_str(), "Retry-After") == 0) t->retryAfter = value;
    if (strcasecmp(name.c_str(), "Location") == 0 && !value.empty()) t->location = true;
    return length;
  }
  if (Trimmed(line).empty()) {
    long status = 0;
    Curl()->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Only the last answer of a redirect chain speaks for the file. The
    // client follows every redirect that names a place to go (and says
    // nothing of it while it does), so such an answer is passed over; one
    // that names none has no file to give.
    if (status >= 300 && status < 400 && !t->accepted) {
      if (t->location) return length;
      t->noTarget = status;
      t->stop = true;
      return 0;
    }
    if (status >= 200 && status < 300 && !t->accepted) {
      if (!downloader->AcceptAnswer()) {
        t->stop = true;
        return 0;  // ends the try
      }
    }
  }
  return length;
}

size_t Downloader::BodyCallback(char* data, size_t size, size_t count, void* self) {
  auto* downloader = static_cast<Downloader*>(self);
  Transfer* t = downloader->transfer_.get();
  size_t length = size * count;
  auto before = Clock::now();
  downloader->TakeBody(reinterpret_cast<const uint8_t*>(data), length);
  auto after = Clock::now();
  t->lastProgress = after;
  t->windowStart += after - before;
  t->windowBytes += length;
  // Taking nothing makes the client end the try at once.
  return downloader->consumerGone_ || t->stop ? 0 : length;
}

void Downloader::startDownloadingURL(const char* url) {
  platform::SystemLogF("Starting download from = %s\n", url ? url : "(null)");
  returnCode_ = -1;
  consumerGone_ = false;
  transfer_.reset();
  delivered_ = 0;
  total_ = 0;
  validator_.clear();
  kept_ = 0;
  tries_ = 0;
  answered_ = false;
  waiting_ = false;
  url_ = url ? url : "(null)";
  started_ = Clock::now();

  if (!Curl()) {
    DidFailWithError("the HTTP client library could not be loaded", url_);
    return;
  }
  std::string problem = UrlProblem(url);
  if (!problem.empty()) {
    DidFailWithError(problem, url_);
    return;
  }
  partial_ = std::make_unique<PartialDownload>(options_.partialPath);
  kept_ = partial_->Resumable(url_, validator_, total_);
  if (kept_ > 0) {
    LogLine("[Streamer] [Downloader] %llu bytes of %llu were kept by an earlier run (%s)\n",
            static_cast<unsigned long long>(kept_), static_cast<unsigned long long>(total_),
            url_.c_str());
  }
  StartTry();
}

void Downloader::StartTry() {
  waiting_ = false;
  ++tries_;
  transfer_ = std::make_unique<Transfer>();
  Transfer* t = transfer_.get();
  t->url = url_;
  t->multi = Curl()->multi_init();
  t->easy = Curl()->easy_init();
  if (!t->multi || !t->easy) {
    DidFailWithError("out of memory", t->url);
    return;
  }
  CURL* e = t->easy;
  Curl()->easy_setopt(e, CURLOPT_URL, t->url.c_str());
  Curl()->easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorText);
  Curl()->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Curl()->easy_setopt(e, CURLOPT_PROTOCOLS_STR, kProtocols);
  // A download that began over https never goes on over plain http: a
  // redirect there is refused (CURLE_UNSUPPORTED_PROTOCOL, not retried).
  bool https = strncasecmp(t->url.c_str(), "https://", 8) == 0;
  Curl()->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : kProtocols);
  Curl()->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  Curl()->easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  Curl()->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                      static_cast<long>(options_.times.connect.count()));
  // An error status is a failed try: its page is never the body.
  Curl()->easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  // A proxy's own CONNECT reply is not an answer of the server.
  Curl()->easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Curl()->easy_setopt(e, CURLOPT_HEADERFUNCTION, &Downloader::HeaderCallback);
  Curl()->easy_setopt(e, CURLOPT_HEADERDATA, this);
  Curl()->easy_setopt(e, CURLOPT_WRITEFUNCTION, &Downloader::BodyCallback);
  Curl()->easy_setopt(e, CURLOPT_WRITEDATA, this);
  // TLS peers and host names are verified: the client's defaults, on purpose
  // never switched off.

  // The rest only, and only of the same file.
  uint64_t from = delivered_ > 0 ? delivered_ : kept_;
  if (from > 0 && !validator_.empty()) {
    t->rangeFrom = from;
    std::string range = std::to_string(from) + "-";
    Curl()->easy_setopt(e, CURLOPT_RANGE, range.c_str());  // copied by the client
    std::string ifRange = "If-Range: " + validator_;
    t->headers = Curl()->slist_append(nullptr, ifRange.c_str());
    if (!t->headers) {
      DidFailWithError("out of memory", t->url);
      return;
    }
    Curl()->easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  }

  // libcurl reads http_proxy but not HTTP_PROXY: a CGI program finds a
  // request's "Proxy:" header there. Outside CGI it is the user's setting.
  const char* upperProxy = getenv("HTTP_PROXY");
  if (strncasecmp(t->url.c_str(), "http:", 5) == 0 && upperProxy && !getenv("http_proxy") &&
      !getenv("REQUEST_METHOD")) {
    Curl()->easy_setopt(e, CURLOPT_PROXY, upperProxy);
  }

  if (Curl()->multi_add_handle(t->multi, e) != CURLM_OK) {
    DidFailWithError("the transfer could not be started", t->url);
    return;
  }
  t->added = true;
}

void Downloader::TryAgainOrFail(std::string description, bool retryable, milliseconds atLeast) {
  std::string failingUrl = transfer_ ? transfer_->FailingUrl() : url_;
  transfer_.reset();
  auto now = Clock::now();
  if (!retryable || !options_.retry || tries_ >= kMaxTries ||
      now - started_ >= options_.times.retryWindow) {
    DidFailWithError(description, failingUrl);
    return;
  }
  milliseconds pause = options_.times.firstPause * (1 << (tries_ - 1));
  pause = std::max(std::min(pause, options_.times.longestPause), atLeast);
  if (now + pause - started_ > options_.times.retryWindow) {
    // The server's own pause would end past the download's time.
    DidFailWithError(description + "; the server asks to wait " +
                         std::to_string(pause.count() / 1000) +
                         " s, longer than the download may still take",
                     failingUrl);
    return;
  }
  platform::SystemLogF("Download interrupted! Error - %s (%s); trying again in %lld ms",
                       description.c_str(), failingUrl.c_str(),
                       static_cast<long long>(pause.count()));
  LogLine("[Streamer] [Downloader] Download interrupted: %s (%s); trying again in %lld ms\n",
          description.c_str(), failingUrl.c_str(), static_cast<long long>(pause.count()));
  waiting_ = true;
  nextTry_ = now + pause;
}

void Downloader::CheckFinished() {
  int left = 0;
  CURLMsg* message = Curl()->multi_info_read(transfer_->multi, &left);
  if (!message || message->msg != CURLMSG_DONE) return;
  Transfer* t = transfer_.get();
  CURLcode result = message->data.result;
  if (consumerGone_) {
    Abandon();
    return;
  }
  if (t->changed) {
    FileChanged(t->FailingUrl());
    return;
  }
  if (t->startFresh) {
    TryAgainOrFail("the bytes kept from an earlier run cannot be resumed", true);
    return;
  }
  if (t->noTarget != 0) {
    DidFailWithError(
        "the server answered " + std::to_string(t->noTarget) + " without a place to go",
        t->FailingUrl());
    return;
  }
  if (!t->malformed.empty()) {
    TryAgainOrFail(t->malformed, true);
    return;
  }
  if (t->unasked) {
    TryAgainOrFail("the server sent a part of the file that was not asked for", true);
    return;
  }
  if (t->overlong) {
    // Every byte of the file is delivered; what came on is no part of it,
    // and an answer that says one length and sends another is not trusted
    // to have sent the right ones either.
    DidFailWithError(
        "the server sent more than the " + std::to_string(t->end) + " bytes its answer announced",
        t->FailingUrl());
    return;
  }
  if (result == CURLE_OK) {
    if (!t->accepted) {
      // An answer the client took as the last one without its headers
      // ending here: nothing tells what its body is.
      DidFailWithError("no answer of the server carried the file", t->FailingUrl());
      return;
    }
    if (total_ > 0 && delivered_ < total_) {
      TryAgainOrFail("the body ended early", true);
      return;
    }
    if (partial_) partial_->Remove();
    DidFinishLoading();
    return;
  }
  std::string description = t->errorText[0] ? t->errorText : Curl()->easy_strerror(result);
  bool retryable = RetryableError(result);
  milliseconds atLeast(0);
  if (UnreachableError(result) && !answered_ && tries_ >= kUnreachableTries) {
    // Never reached in this download: no network, or no such server.
    DidFailWithError(description + " (not reached in " + std::to_string(tries_) + " tries)",
                     t->FailingUrl());
    return;
  }
  if (result == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    Curl()->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    retryable = RetryableStatus(status);
    if (status == 429 || status == 503) {
      // The server says when it will serve again: no try before that.
      long long seconds = RetryAfterSeconds(t->retryAfter, time(nullptr));
      if (seconds > kLongestRetryAfterSeconds) {
        DidFailWithError(description + "; the server asks to wait " + t->retryAfter + " s",
                         t->FailingUrl());
        return;
      }
      if (seconds > 0) {
        atLeast =
            milliseconds(static_cast<long long>(seconds * 1000 * options_.times.retryAfterScale));
      }
    }
    if (status == 416 && t->rangeFrom > 0) {
      // The rest asked for is not there: the file is shorter than the one
      // the stream began with.
      if (delivered_ > 0) {
        FileChanged(t->FailingUrl());
        return;
      }
      partial_->Remove();
      kept_ = 0;
      validator_.clear();
      total_ = 0;
      retryable = true;
    }
  }
  TryAgainOrFail(description, retryable, atLeast);
}

void Downloader::RunFor(milliseconds duration) {
  auto deadline = Clock::now() + duration;
  while (!isDone()) {
    // The consumer may stop while nothing arrives: the download ends then,
    // not when the server next sends something.
    if (buffer_ && buffer_->IsClosed()) {
      Abandon();
      return;
    }
    auto now = Clock::now();
    if (waiting_) {
      if (now >= nextTry_) {
        StartTry();
        continue;
      }
      if (now >= deadline) return;
      // Short naps, so that a consumer that stops is noticed soon.
      std::this_thread::sleep_for(
          std::min({nextTry_ - now, deadline - now, Clock::duration(milliseconds(20))}));
      continue;
    }
    if (!transfer_) return;
    int running = 0;
    CURLMcode rc = Curl()->multi_perform(transfer_->multi, &running);
    if (rc != CURLM_OK) {
      DidFailWithError(Curl()->multi_strerror(rc), transfer_->url);
      return;
    }
    CheckFinished();
    if (isDone()) return;
    if (!transfer_) continue;  // waiting for the next try
    if (buffer_ && buffer_->IsClosed()) {
      Abandon();
      return;
    }
    now = Clock::now();
    if (now - transfer_->lastProgress >= options_.times.idle) {
      TryAgainOrFail("The request timed out.", true);
      continue;
    }
    if (now - transfer_->windowStart >= options_.times.rateWindow) {
      if (transfer_->windowBytes < options_.times.rateBytes) {
        TryAgainOrFail("The request timed out.", true);
        continue;
      }
      transfer_->windowStart = now;
      transfer_->windowBytes = 0;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
    if (left.count() <= 0) return;
    Curl()->multi_poll(transfer_->multi, nullptr, 0, static_cast<int>(left.count()), nullptr);
  }
}

// ---------------------------------------------------------- DownloadIntoBuffer

int DownloadIntoBuffer(const char* url, RingBuffer& buffer, const DownloadOptions& options) {
  Downloader downloader;
  downloader.setBuffer(&buffer);
  downloader.setOptions(options);
  std::string converted = url ? url : "(null)";
  platform::SystemLogF("Converted URL: %s\n", converted.c_str());
  downloader.startDownloadingURL(url ? converted.c_str() : nullptr);
  while (!downloader.isDone()) {
    platform::SystemLog("Donwload into! 4\n");
    downloader.RunFor(milliseconds(100));
  }
  return downloader.returnCode();
}

std::function<void(uint64_t, uint64_t)> PercentProgress(std::function<void(int)> show) {
  auto shown = std::make_shared<int>(-1);
  return [shown, show = std::move(show)](uint64_t done, uint64_t total) {
    if (total == 0) return;
    int percent = static_cast<int>(std::min<uint64_t>(100, done * 100 / total));
    if (percent <= *shown) return;
    *shown = percent;
    show(percent);
  };
}

}  // namespace qv
