#include "net/downloader.h"

#include <algorithm>
#include <ctime>
#include <thread>
#include <vector>

#include "common/log.h"
#include "net/answer_rules.h"
#include "net/curl_api.h"
#include "net/curl_transfer.h"
#include "net/retry_rules.h"
#include "platform/system_log.h"

namespace qv {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Bytes of a kept partial download read at a time to feed the stream.
constexpr size_t kKeptChunk = 65536;

}  // namespace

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
  CurlTransfer* t = transfer_.get();
  FinalAnswer answer{t->Status(), t->ContentLength(), t->answer.Validator(),
                     t->answer.contentRange};
  AnswerVerdict verdict = JudgeAnswer(answer, {delivered_, total_, validator_, t->rangeFrom});
  switch (verdict.kind) {
    case AnswerVerdict::kMalformed:
      t->malformed = verdict.why;
      return false;
    case AnswerVerdict::kChanged:
      t->changed = true;
      return false;
    case AnswerVerdict::kUnasked:
      t->unasked = true;
      return false;
    case AnswerVerdict::kStartFresh:
      partial_->Remove();
      kept_ = 0;
      validator_.clear();
      total_ = 0;
      t->startFresh = true;
      return false;
    case AnswerVerdict::kResume:
      LogLine("[Streamer] [Downloader] Resuming at byte %llu of %llu (%s)\n",
              static_cast<unsigned long long>(verdict.first),
              static_cast<unsigned long long>(verdict.size), t->FailingUrl().c_str());
      break;
    case AnswerVerdict::kWholeAgain:
      t->skip = delivered_;
      LogLine(
          "[Streamer] [Downloader] The server sent the whole file again; skipping the %llu "
          "bytes already taken (%s)\n",
          static_cast<unsigned long long>(delivered_), t->FailingUrl().c_str());
      break;
    case AnswerVerdict::kBegin:
      if (kept_ > 0) {
        LogLine(
            "[Streamer] [Downloader] The server sent the whole file; the %llu bytes kept "
            "from an earlier run are dropped (%s)\n",
            static_cast<unsigned long long>(kept_), t->FailingUrl().c_str());
        kept_ = 0;
      }
      validator_ = answer.validator;
      total_ = verdict.total;
      if (partial_) partial_->Begin(url_, validator_, total_);
      break;
  }
  if (options_.maxBytes > 0 && total_ > options_.maxBytes) {
    t->overCap = true;
    return false;
  }
  t->end = verdict.end;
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
  CurlTransfer* t = transfer_.get();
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
  if (options_.maxBytes > 0 && at + length > options_.maxBytes) {
    // A file of unknown size that grows past the bound: nothing past it
    // reaches the consumer or the kept bytes.
    length = static_cast<size_t>(options_.maxBytes - std::min(at, options_.maxBytes));
    t->overCap = true;
    t->stop = true;
    if (length == 0) return;
  }
  if (partial_ && partial_->keeping()) {
    // With the last byte here nothing is left to resume; the files go
    // before the consumer can see the end, so a whole archive that fails
    // its check is never resumed by a later run.
    if (total_ > 0 && at + length >= total_) {
      if (options_.wholePath.empty()) {
        partial_->Remove();
      } else {
        partial_->Append(at, data, length);
        partial_->Complete(options_.wholePath);
      }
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
  CurlTransfer* t = downloader->transfer_.get();
  size_t length = size * count;
  t->lastProgress = Clock::now();
  std::string line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    downloader->answered_ = true;
    t->answer = AnswerHeaders();
    return length;
  }
  if (line.find(':') != std::string::npos) {
    t->answer.Take(line);
    return length;
  }
  if (Trimmed(line).empty()) {
    long status = t->Status();
    // Only the last answer of a redirect chain speaks for the file. The
    // client follows every redirect that names a place to go (and says
    // nothing of it while it does), so such an answer is passed over; one
    // that names none has no file to give.
    if (status >= 300 && status < 400 && !t->accepted) {
      if (t->answer.location) return length;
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
  CurlTransfer* t = downloader->transfer_.get();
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
  transfer_ = std::make_unique<CurlTransfer>();
  std::string problem =
      StartTransfer(*transfer_, url_, options_.times, delivered_ > 0 ? delivered_ : kept_,
                    validator_, &Downloader::HeaderCallback, &Downloader::BodyCallback, this);
  if (!problem.empty()) DidFailWithError(problem, url_);
}

void Downloader::TryAgainOrFail(std::string description, bool retryable, milliseconds atLeast) {
  std::string failingUrl = transfer_ ? transfer_->FailingUrl() : url_;
  transfer_.reset();
  auto now = Clock::now();
  RetryPlan plan =
      PlanRetry(description, retryable, options_.retry, tries_,
                std::chrono::duration_cast<milliseconds>(now - started_), atLeast, options_.times);
  if (!plan.again) {
    DidFailWithError(plan.description, failingUrl);
    return;
  }
  platform::SystemLogF("Download interrupted! Error - %s (%s); trying again in %lld ms",
                       description.c_str(), failingUrl.c_str(),
                       static_cast<long long>(plan.pause.count()));
  LogLine("[Streamer] [Downloader] Download interrupted: %s (%s); trying again in %lld ms\n",
          description.c_str(), failingUrl.c_str(), static_cast<long long>(plan.pause.count()));
  waiting_ = true;
  nextTry_ = now + plan.pause;
}

void Downloader::CheckFinished() {
  int left = 0;
  CURLMsg* message = Curl()->multi_info_read(transfer_->multi, &left);
  if (!message || message->msg != CURLMSG_DONE) return;
  CurlTransfer* t = transfer_.get();
  CURLcode result = message->data.result;
  if (consumerGone_) {
    Abandon();
    return;
  }
  if (t->changed) {
    FileChanged(t->FailingUrl());
    return;
  }
  if (t->overCap) {
    // Another try would meet the same file.
    if (partial_) partial_->Remove();
    DidFailWithError("the file is larger than the " + std::to_string(options_.maxBytes) +
                         " bytes allowed for it",
                     t->FailingUrl());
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
    long status = t->Status();
    retryable = RetryableStatus(status);
    if (status == 429 || status == 503) {
      // The server says when it will serve again: no try before that.
      long long seconds = RetryAfterSeconds(t->answer.retryAfter, time(nullptr));
      if (seconds > kLongestRetryAfterSeconds) {
        DidFailWithError(description + "; the server asks to wait " + t->answer.retryAfter + " s",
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
    if (options_.deadline.count() > 0 && now - started_ >= options_.deadline) {
      std::string failingUrl = transfer_ ? transfer_->FailingUrl() : url_;
      transfer_.reset();
      waiting_ = false;
      DidFailWithError("the download did not end within its deadline of " +
                           std::to_string((options_.deadline.count() + 999) / 1000) + " s",
                       failingUrl);
      return;
    }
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
    auto until = deadline;
    if (options_.deadline.count() > 0) until = std::min(until, started_ + options_.deadline);
    auto left = std::chrono::duration_cast<milliseconds>(until - now);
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
