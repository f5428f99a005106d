// Downloader: every network transfer of the wrapper (the JRE version file,
// runtime archives, update checks) fetched over HTTP(S) into a RingBuffer
// while the bytes arrive.
//
// The transfer runs on the calling thread: its events are delivered while
// that thread turns the downloader's run loop (RunFor), in this order per
// transfer: DidReceiveResponse for each response of a redirect chain, then
// DidReceiveData for the body pieces, then DidFinishLoading or
// DidFailWithError exactly once (or nothing more once the consumer has
// stopped reading). Request settings: no response cache, 10 s to connect,
// failure after 10 s without progress or when less than 30 KiB arrive in 30
// s (time blocked on a full buffer not counted), redirects followed, TLS
// peers and host names verified. An HTTP status of 400 or above is a failed
// transfer: an error page is never delivered as a body.
//
// All messages go to the system log (platform::SystemLog), not the run log.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "stream/ring_buffer.h"

namespace qv {

class Downloader {
 public:
  Downloader();
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // The buffer that receives the body; not owned, it must outlive the
  // transfer. Closed exactly once, by the event that ends the transfer.
  void setBuffer(RingBuffer* buffer);

  // Logs "Starting download from = <url>", sets returnCode to -1 and starts
  // the transfer. When no transfer can be set up at all (no URL, the HTTP
  // client refuses it) the failure is delivered at once: DidFailWithError,
  // buffer closed, returnCode 1.
  void startDownloadingURL(const char* url);

  // One turn of the run loop: moves the transfer on and delivers its events
  // for up to `duration`, returning early once the transfer has ended.
  void RunFor(std::chrono::milliseconds duration);

  // -1 while the transfer runs, 0 when it finished, 1 when it failed, 2 when
  // it was abandoned because the consumer closed the buffer.
  int returnCode() const { return returnCode_; }
  bool isDone() const { return returnCode_ != -1; }

  // ---- Events of the transfer (called from RunFor on the downloading thread).

  // A response was announced: the buffer's unread bytes are discarded.
  void DidReceiveResponse();
  // Writes the bytes into the buffer in consecutive pieces of at most the
  // buffer's capacity, blocking while it is full (back-pressure: the transfer
  // does not move on meanwhile). Once the consumer has closed the buffer no
  // more bytes are taken: RunFor then abandons the transfer.
  void DidReceiveData(std::span<const uint8_t> data);
  // Closes the buffer, then returnCode 0.
  void DidFinishLoading();
  // Logs "Download failed! Error - <description> (<failing URL>)", closes
  // the buffer, then returnCode 1.
  void DidFailWithError(const std::string& description, const std::string& failingUrl);

 private:
  struct Transfer;

  static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
  static size_t BodyCallback(char* data, size_t size, size_t count, void* self);
  void CheckFinished();
  // Ends the transfer without an event: the consumer has stopped. Logs
  // "Download abandoned: ...", returnCode 2.
  void Abandon();

  int returnCode_ = -1;
  bool consumerGone_ = false;  // the buffer was closed by its consumer
  RingBuffer* buffer_ = nullptr;
  std::unique_ptr<Transfer> transfer_;  // the HTTP client's handles
};

// Fetches `url` into `buffer`, whose consumer is already running, and blocks
// until the transfer has ended. 0 when it finished, 1 when it failed (a
// network error, a timeout or a transfer below the minimum rate, an HTTP
// status of 400 or above, a URL that cannot be fetched), 2 when the consumer
// closed the buffer first: the transfer was abandoned then, and what it
// would have delivered is the consumer's to judge. On return the buffer has
// been closed in every case.
// Runs on the calling thread (a pipeline's Downloader stage).
int DownloadIntoBuffer(const char* url, RingBuffer& buffer);

}  // namespace qv
