#include "net/downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "net/curl_api.h"
#include "platform/system_log.h"

namespace qv {

namespace {

// The request settings of every transfer.
constexpr long kConnectTimeoutMs = 10000;
// A transfer that receives nothing for this long fails, as the platform's
// URL loading system times out an idle request.
constexpr auto kIdleTimeout = std::chrono::seconds(10);
// A server that keeps the transfer alive with a byte now and then must
// still send at least this much in every such window, or the transfer fails
// the same way.
constexpr auto kMinimumRateWindow = std::chrono::seconds(30);
constexpr size_t kMinimumBytesPerWindow = 30 * 1024;  // 1 KiB/s
constexpr long kMaxRedirects = 20;
// The update server speaks HTTP or HTTPS, and a redirect may not lead
// anywhere else.
constexpr const char* kProtocols = "http,https";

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

}  // namespace

struct Downloader::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool added = false;
  // When the server last sent something, or the consumer last made room:
  // time spent blocked on a full buffer is not the server's silence.
  std::chrono::steady_clock::time_point lastProgress = std::chrono::steady_clock::now();
  // The current window of the minimum rate and the body bytes received in
  // it; the window moves on by the time spent blocked on a full buffer.
  std::chrono::steady_clock::time_point windowStart = lastProgress;
  size_t windowBytes = 0;
  std::string url;
  char errorText[CURL_ERROR_SIZE] = {};

  // The URL the failure happened at: the last one of a redirect chain.
  std::string FailingUrl() const {
    const char* effective = nullptr;
    if (easy) Curl()->easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    return effective ? effective : url;
  }

  ~Transfer() {
    if (added) Curl()->multi_remove_handle(multi, easy);
    if (easy) Curl()->easy_cleanup(easy);
    if (multi) Curl()->multi_cleanup(multi);
  }
};

Downloader::Downloader() = default;

Downloader::~Downloader() = default;

void Downloader::setBuffer(RingBuffer* buffer) {
  buffer_ = buffer;
}

// ------------------------------------------------------------------ Events

void Downloader::DidReceiveResponse() {
  if (buffer_) buffer_->DiscardUnread();
}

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
                       transfer_ ? transfer_->FailingUrl().c_str() : "(null)");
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

// ---------------------------------------------------------------- Transfer

// Called for every header line of every response, the status line first and
// an empty line last. The empty line completes a response; interim (1xx)
// responses are not announced.
size_t Downloader::HeaderCallback(char* data, size_t size, size_t count, void* self) {
  auto* downloader = static_cast<Downloader*>(self);
  size_t length = size * count;
  downloader->transfer_->lastProgress = std::chrono::steady_clock::now();
  bool endOfHeaders =
      (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
  if (endOfHeaders) {
    long status = 0;
    Curl()->easy_getinfo(downloader->transfer_->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 || status == 0) downloader->DidReceiveResponse();
  }
  return length;
}

size_t Downloader::BodyCallback(char* data, size_t size, size_t count, void* self) {
  auto* downloader = static_cast<Downloader*>(self);
  Transfer* t = downloader->transfer_.get();
  size_t length = size * count;
  auto before = std::chrono::steady_clock::now();
  downloader->DidReceiveData(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), length));
  auto after = std::chrono::steady_clock::now();
  t->lastProgress = after;
  t->windowStart += after - before;
  t->windowBytes += length;
  // Taking nothing makes the client end the transfer at once.
  return downloader->consumerGone_ ? 0 : length;
}

void Downloader::startDownloadingURL(const char* url) {
  platform::SystemLogF("Starting download from = %s\n", url ? url : "(null)");
  returnCode_ = -1;
  consumerGone_ = false;
  transfer_.reset();

  if (!Curl()) {
    DidFailWithError("the HTTP client library could not be loaded", url ? url : "(null)");
    return;
  }
  std::string problem = UrlProblem(url);
  if (!problem.empty()) {
    DidFailWithError(problem, url ? url : "(null)");
    return;
  }
  transfer_ = std::make_unique<Transfer>();
  Transfer* t = transfer_.get();
  t->url = url;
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
  Curl()->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  Curl()->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  Curl()->easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  Curl()->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // An error status is a failed transfer: its page is never the body.
  Curl()->easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  // A proxy's own CONNECT reply is not a response of the server.
  Curl()->easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Curl()->easy_setopt(e, CURLOPT_HEADERFUNCTION, &Downloader::HeaderCallback);
  Curl()->easy_setopt(e, CURLOPT_HEADERDATA, this);
  Curl()->easy_setopt(e, CURLOPT_WRITEFUNCTION, &Downloader::BodyCallback);
  Curl()->easy_setopt(e, CURLOPT_WRITEDATA, this);
  // TLS peers and host names are verified: the client's defaults, on purpose
  // never switched off.
  if (Curl()->multi_add_handle(t->multi, e) != CURLM_OK) {
    DidFailWithError("the transfer could not be started", t->url);
    return;
  }
  t->added = true;
}

void Downloader::CheckFinished() {
  int left = 0;
  while (CURLMsg* message = Curl()->multi_info_read(transfer_->multi, &left)) {
    if (message->msg != CURLMSG_DONE || isDone()) continue;
    CURLcode result = message->data.result;
    if (result == CURLE_OK) {
      DidFinishLoading();
      continue;
    }
    if (consumerGone_) {
      Abandon();
      continue;
    }
    std::string description =
        transfer_->errorText[0] ? transfer_->errorText : Curl()->easy_strerror(result);
    DidFailWithError(description, transfer_->FailingUrl());
  }
}

void Downloader::RunFor(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  while (!isDone() && transfer_) {
    int running = 0;
    CURLMcode rc = Curl()->multi_perform(transfer_->multi, &running);
    if (rc != CURLM_OK) {
      DidFailWithError(Curl()->multi_strerror(rc), transfer_->url);
      return;
    }
    CheckFinished();
    if (isDone()) return;
    // The consumer may stop while nothing arrives: the transfer ends then,
    // not when the server next sends something.
    if (buffer_ && buffer_->IsClosed()) {
      Abandon();
      return;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - transfer_->lastProgress >= kIdleTimeout) {
      DidFailWithError("The request timed out.", transfer_->FailingUrl());
      return;
    }
    if (now - transfer_->windowStart >= kMinimumRateWindow) {
      if (transfer_->windowBytes < kMinimumBytesPerWindow) {
        DidFailWithError("The request timed out.", transfer_->FailingUrl());
        return;
      }
      transfer_->windowStart = now;
      transfer_->windowBytes = 0;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) return;
    Curl()->multi_poll(transfer_->multi, nullptr, 0, static_cast<int>(left.count()), nullptr);
  }
}

// ---------------------------------------------------------- DownloadIntoBuffer

int DownloadIntoBuffer(const char* url, RingBuffer& buffer) {
  Downloader downloader;
  downloader.setBuffer(&buffer);
  std::string converted = url ? url : "(null)";
  platform::SystemLogF("Converted URL: %s\n", converted.c_str());
  downloader.startDownloadingURL(url ? converted.c_str() : nullptr);
  while (!downloader.isDone()) {
    platform::SystemLog("Donwload into! 4\n");
    downloader.RunFor(std::chrono::milliseconds(100));
  }
  return downloader.returnCode();
}

}  // namespace qv
