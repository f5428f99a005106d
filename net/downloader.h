// Downloader: every network transfer of the wrapper (the JRE version file,
// runtime archives, update checks) fetched over HTTP(S) into a RingBuffer
// while the bytes arrive.
//
// The transfer runs on the calling thread: its events are delivered while
// that thread turns the downloader's run loop (RunFor), in this order:
// DidReceiveResponse once the answer whose body the download delivers is
// known, then DidReceiveData for the body pieces, then DidFinishLoading or
// DidFailWithError exactly once (or nothing more once the consumer has
// stopped reading). Request settings: no response cache, 10 s to connect,
// a try fails after 10 s without progress or when less than 30 KiB arrive in
// 30 s (time blocked on a full buffer not counted), redirects followed, TLS
// peers and host names verified. An HTTP status of 400 or above is a failed
// try: an error page is never delivered as a body.
//
// Retries. A try that breaks (a reset, a cut body, a timeout, no connection,
// a 5xx, 408 or 429 answer) is tried again after a pause of 1 s, doubling up
// to 15 s, 6 tries in all, and no retry starts once 30 minutes have passed
// since the download began. A 503 or 429 with Retry-After (seconds or an
// HTTP date) is tried again no sooner than it says, when that falls within
// the 30 minutes (else, or past a day, the download fails at once). A
// server that cannot be reached (connection refused, host or proxy not
// found) and has not answered once in this download gets 3 tries in all,
// about 3 s: no network fails fast, while a server that answered before
// and then went away gets every retry. A retry asks for the
// rest only: "Range: bytes=N-" with If-Range naming the first answer's ETag
// (else its Last-Modified), N the bytes delivered so far. The consumer sees
// one stream, each byte of the file once: an answer from byte N continues it;
// a whole answer (200) of the same file, by the same validator and size, has
// its first N bytes skipped; any other answer means the file is not the one
// the stream began with, and the download ends with 3 so that the caller
// starts over. Other 4xx answers and TLS verification failures are never
// retried.
//
// Only the last answer of a redirect chain speaks for the file: its status,
// validator, length and range are the ones judged (a 3xx that names no
// place to go fails the download). A 206 must announce exactly the bytes of
// its range, and no byte past an answer's end or the file's known size is
// delivered: more than that fails the download. A whole answer of unknown
// size, or shorter than what the stream already has, is another file.
//
// Proxies: http_proxy, https_proxy, all_proxy and no_proxy, in lower or upper
// case, as libcurl reads them; HTTP_PROXY in upper case (which libcurl
// ignores, since a CGI program gets it from a request's "Proxy:" header) is
// used for http URLs when http_proxy is not set and REQUEST_METHOD is not
// set, as other HTTP clients do outside CGI.
//
// The times above are the product's; DownloadOptions::times carries the
// ones a download runs on (net/download_times.h).
//
// All messages go to the system log (platform::SystemLog); retries, resumes
// and failures also to the run log.
//
// Beside it, private to net/: answer_rules.h judges each answer against the
// stream, retry_rules.h says when another try comes, curl_transfer.h is one
// try through the HTTP client, download_times.h the times.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "net/download_times.h"
#include "net/partial_download.h"
#include "stream/ring_buffer.h"

namespace qv {

struct CurlTransfer;

struct DownloadOptions {
  // Where what arrives is kept for a later run (a path from
  // PreparePartialDownload), and where an earlier run's bytes are resumed
  // from; empty keeps nothing. The kept bytes of the same URL are delivered
  // first, once the server has agreed to send the rest; they are removed
  // when the last byte has arrived, and when the server's file is another.
  std::string partialPath;
  // With partialPath: where the kept file goes when its last byte has been
  // kept (PartialDownload::Complete), before the end is delivered, so that
  // a caller that needs the whole file on disk has it there once instead of
  // writing a copy of the stream. Nothing is there when nothing could be
  // kept (a server that names no validator, a failed write); empty: the
  // kept file is removed at the end.
  std::string wholePath;
  // Called on the downloading thread after each piece delivered, with the
  // bytes delivered so far (kept ones included) and the file's size (0 when
  // unknown). Within one download `done` never decreases.
  std::function<void(uint64_t done, uint64_t total)> progress;
  // False: one try only, for a fetch whose outcome does not matter.
  bool retry = true;
  // The most bytes the file may have; 0: no bound. For a file whose length
  // nothing signed names: one that announces more, or sends more, fails the
  // download at once, and no byte past the bound is delivered or kept.
  uint64_t maxBytes = 0;
  // How long the whole download may take, retries and pauses included,
  // from startDownloadingURL; 0: no bound. Past it the download fails, so
  // that a caller with other places to fetch from goes on to the next.
  std::chrono::milliseconds deadline{0};
  // The times of the download: the process's default unless set.
  DownloadTimes times = DefaultDownloadTimes();
};

class Downloader {
 public:
  Downloader();
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // The buffer that receives the body; not owned, it must outlive the
  // transfer. Closed exactly once, by the event that ends the transfer.
  void setBuffer(RingBuffer* buffer);
  // Applies to the next startDownloadingURL.
  void setOptions(DownloadOptions options);

  // Logs "Starting download from = <url>", sets returnCode to -1 and starts
  // the first try. When no transfer can be set up at all (no URL, the HTTP
  // client refuses it) the failure is delivered at once: DidFailWithError,
  // buffer closed, returnCode 1.
  void startDownloadingURL(const char* url);

  // One turn of the run loop: moves the transfer on (or waits for its next
  // try) and delivers its events for up to `duration`, returning early once
  // the download has ended.
  void RunFor(std::chrono::milliseconds duration);

  // -1 while the download runs, 0 when it finished, 1 when it failed, 2 when
  // it was abandoned because the consumer closed the buffer, 3 when the file
  // on the server is not the one the delivered bytes came from (the buffer
  // has been failed; the caller may start over).
  int returnCode() const { return returnCode_; }
  bool isDone() const { return returnCode_ != -1; }

  // ---- Events of the transfer (called from RunFor on the downloading thread).

  // The answer whose body continues the stream is known.
  void DidReceiveResponse();
  // Writes the bytes into the buffer in consecutive pieces of at most the
  // buffer's capacity, blocking while it is full (back-pressure: the transfer
  // does not move on meanwhile). Once the consumer has closed the buffer no
  // more bytes are taken: RunFor then abandons the transfer.
  void DidReceiveData(std::span<const uint8_t> data);
  // Closes the buffer, then returnCode 0.
  void DidFinishLoading();
  // Logs "Download failed! Error - <description> (<failing URL>)", fails
  // the buffer, then returnCode 1.
  void DidFailWithError(const std::string& description, const std::string& failingUrl);

 private:
  static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
  static size_t BodyCallback(char* data, size_t size, size_t count, void* self);
  void StartTry();
  // Decides what the answer whose headers just ended means for the stream;
  // false when the try must stop.
  bool AcceptAnswer();
  void TakeBody(const uint8_t* data, size_t length);
  bool FeedKeptBytes();
  void CheckFinished();
  // A try ended without the whole file: waits for the next try, or fails
  // the download when the failure is final or the tries are spent.
  // `atLeast`: the pause the server asked for (Retry-After). `description`
  // is a copy: it may come from the try that this ends.
  void TryAgainOrFail(std::string description, bool retryable,
                      std::chrono::milliseconds atLeast = std::chrono::milliseconds(0));
  // Ends the transfer without an event: the consumer has stopped. Logs
  // "Download abandoned: ...", returnCode 2.
  void Abandon();
  // Ends the download with returnCode 3: the server's file changed.
  void FileChanged(const std::string& failingUrl);
  void Deliver(std::span<const uint8_t> data, bool report = true);

  int returnCode_ = -1;
  bool consumerGone_ = false;  // the buffer was closed by its consumer
  RingBuffer* buffer_ = nullptr;
  DownloadOptions options_;
  std::string url_;
  // The stream so far: bytes delivered, the file's size (0 unknown) and the
  // validator of the answer the stream began with.
  uint64_t delivered_ = 0;
  uint64_t total_ = 0;
  std::string validator_;
  std::unique_ptr<PartialDownload> partial_;
  uint64_t kept_ = 0;      // bytes of the partial download waiting to be delivered first
  int tries_ = 0;          // tries started
  bool answered_ = false;  // an answer of the server arrived in this download
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point nextTry_;
  bool waiting_ = false;                    // between two tries
  std::unique_ptr<CurlTransfer> transfer_;  // the HTTP client's handles of the current try
};

// Fetches `url` into `buffer`, whose consumer is already running, and blocks
// until the download has ended, retrying as the Downloader does. 0 when it
// finished, 1 when it failed (a network error, a timeout or a transfer below
// the minimum rate that outlasted the retries, an HTTP status of 400 or
// above, a URL that cannot be fetched), 2 when the consumer closed the buffer
// first: the transfer was abandoned then, and what it would have delivered
// is the consumer's to judge; 3 when the file changed on the server after
// part of it was delivered (the consumer has seen a failed stream). On
// return the buffer has been closed in every case.
// Runs on the calling thread (a pipeline's Downloader stage).
int DownloadIntoBuffer(const char* url, RingBuffer& buffer, const DownloadOptions& options = {});

// A DownloadOptions::progress for a bar in percent: calls `show` with the
// share of the file's bytes delivered (kept ones included) each time it
// grows, and never with less, so that a download that starts over (the file
// changed on the server) leaves the bar where it was until it passes that
// point again. One per bar, shared by every download that fills it; called
// on the downloading thread.
std::function<void(uint64_t done, uint64_t total)> PercentProgress(std::function<void(int)> show);

}  // namespace qv
