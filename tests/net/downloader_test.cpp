#include "net/downloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/net/fetch.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testsupport::FaultRoute;
using testsupport::FaultServer;
using testsupport::NginxServer;
using testsupport::WriteFile;

class NginxDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    std::filesystem::create_directory(dir_ / "www");
    body_ = RandomBytes(3 * 1024 * 1024 + 17, 1);
    ASSERT_TRUE(WriteFile(dir_ / "www/runtime.bin", body_));
    ASSERT_TRUE(WriteFile(dir_ / "www/version.txt", "17\n"));
    ASSERT_TRUE(nginx_.Start()) << nginx_.error();
  }

  TempDir dir_;
  std::string body_;
  NginxServer nginx_{dir_ / "www", dir_.path()};
};

TEST_F(NginxDownload, DeliversTheBodyIntactThroughASmallBuffer) {
  for (int capacity : {102400, 4096}) {
    Fetched f = Fetch(nginx_.Url("runtime.bin").c_str(), capacity);
    EXPECT_EQ(f.result, 0);
    EXPECT_TRUE(f.closed);
    EXPECT_TRUE(f.bytes == body_) << "got " << f.bytes.size() << " bytes";
  }
  Fetched small = Fetch(nginx_.Url("version.txt").c_str());
  EXPECT_EQ(small.result, 0);
  EXPECT_EQ(small.bytes, "17\n");
  std::string url = nginx_.Url("version.txt");
  EXPECT_NE(small.log.find("Converted URL: " + url + "\n"), std::string::npos) << small.log;
  EXPECT_NE(small.log.find("Starting download from = " + url + "\n"), std::string::npos);
  EXPECT_NE(small.log.find("Donwload into! 4\n"), std::string::npos);
}

TEST_F(NginxDownload, MissingFileIsAFailureAndDeliversNoPage) {
  Fetched f = Fetch(nginx_.Url("no-such-file").c_str());
  EXPECT_EQ(f.result, 1);
  EXPECT_TRUE(f.closed);
  EXPECT_EQ(f.bytes, "");
  EXPECT_NE(f.log.find("Download failed! Error - "), std::string::npos) << f.log;
  EXPECT_NE(f.log.find("404"), std::string::npos) << f.log;
}

// The pipeline closes the download's buffer once its archive has ended, and
// a stage that fails closes it too: the transfer is abandoned then, and the
// rest of the body is neither taken nor waited for.
TEST_F(NginxDownload, AbandonedWhenTheConsumerStopsEarly) {
  Fetched f = Fetch(nginx_.Url("runtime.bin").c_str(), 102400, 1000);
  EXPECT_EQ(f.result, 2);
  EXPECT_EQ(f.bytes, body_.substr(0, f.bytes.size()));
  EXPECT_NE(f.log.find("Download abandoned: nothing reads it any more ("), std::string::npos)
      << f.log;
  EXPECT_EQ(f.log.find("Download failed!"), std::string::npos) << f.log;
}

TEST(TlsDownload, RefusesAnUnverifiedPeer) {
  TempDir dir;
  std::filesystem::create_directory(dir / "www");
  ASSERT_TRUE(WriteFile(dir / "www/version.txt", "17\n"));
  ASSERT_TRUE(testsupport::MakeSelfSignedCertificate(dir / "cert.pem", dir / "key.pem"));
  NginxServer nginx(dir / "www", dir.path(), dir / "cert.pem", dir / "key.pem");
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  Fetched f = Fetch(nginx.Url("version.txt").c_str());
  EXPECT_EQ(f.result, 1);
  EXPECT_TRUE(f.closed);
  EXPECT_EQ(f.bytes, "");
  EXPECT_NE(f.log.find("certificate"), std::string::npos) << f.log;
}

TEST(FaultDownload, EndsAsTheServerBehaves) {
  // Idle timeout 0.5 s: well above /slow's pauses even on a loaded machine.
  const DownloadOptions fast = Timed(0.05);
  FaultServer server;
  const std::string body = RandomBytes(300000, 2);
  const std::string page = "<html>moved</html>";
  server.Serve("/file", body);
  server.Serve("/slow", body.substr(0, 4000), 1000, 50ms);
  server.Redirect("/moved", "/file", page);
  server.Redirect("/twice", "/moved", page, 301);
  server.Redirect("/elsewhere", "/file", page, 307);
  server.Redirect("/to-missing", "/nothing-here", page);
  server.Redirect("/loop", "/loop", page);
  server.Redirect("/to-file-scheme", "file:///etc/passwd", page);
  server.Fail("/broken", 500, "<html>server error</html>");
  server.Fail("/forbidden", 403, "<html>no</html>");
  server.ResetAfter("/reset", body, 150000);
  ASSERT_TRUE(server.Start());

  struct Case {
    std::string path;
    int result;
    std::string bytes;  // exactly these, or for a failure at most a prefix of them
  };
  const std::vector<Case> cases = {
      {"/file", 0, body},
      {"/slow", 0, body.substr(0, 4000)},
      {"/moved", 0, body},
      {"/twice", 0, body},
      {"/elsewhere", 0, body},
      {"/to-missing", 1, ""},
      {"/loop", 1, ""},
      {"/to-file-scheme", 1, ""},
      {"/nothing-here", 1, ""},
      {"/broken", 1, ""},
      {"/forbidden", 1, ""},
      // Without a validator a retry cannot tell the file is the same: the
      // download ends for the caller to start over.
      {"/reset", 3, body.substr(0, 150000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Fetched f = Fetch(server.Url(c.path).c_str(), 102400, SIZE_MAX, fast);
    EXPECT_EQ(f.result, c.result) << f.log.substr(0, 2000);
    EXPECT_TRUE(f.closed);
    if (c.result == 0) {
      EXPECT_TRUE(f.bytes == c.bytes) << "got " << f.bytes.size() << " bytes";
    } else {
      EXPECT_TRUE(c.bytes.compare(0, f.bytes.size(), f.bytes) == 0) << "not a prefix";
      EXPECT_NE(f.log.find(c.result == 3 ? "Download restarts: " : "Download failed! Error - "),
                std::string::npos)
          << f.log;
    }
  }
  // A redirect body is the redirect's own page, never part of the download.
  EXPECT_EQ(server.Hits("/file"), 4);
  // Client errors are final; server errors are tried six times.
  EXPECT_EQ(server.Hits("/nothing-here"), 2);
  EXPECT_EQ(server.Hits("/forbidden"), 1);
  EXPECT_EQ(server.Hits("/broken"), 6);
  EXPECT_EQ(server.Hits("/reset"), 2);
  // A fetch whose outcome does not matter is tried once.
  DownloadOptions once = fast;
  once.retry = false;
  EXPECT_EQ(Fetch(server.Url("/broken").c_str(), 102400, SIZE_MAX, once).result, 1);
  EXPECT_EQ(server.Hits("/broken"), 7);
}

TEST(FaultDownload, TurnsTheRunLoopEveryTenthOfASecond) {
  FaultServer server;
  server.Serve("/slow", std::string(10, 'x'), 1, 100ms);  // about one second
  ASSERT_TRUE(server.Start());
  Fetched f = Fetch(server.Url("/slow").c_str());
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.bytes, std::string(10, 'x'));
  size_t turns = 0;
  for (size_t at = 0; (at = f.log.find("Donwload into! 4\n", at)) != std::string::npos; ++at) {
    ++turns;
  }
  EXPECT_GE(turns, 5u);
  EXPECT_LE(turns, 30u);
}

// Each try of a stalled transfer fails after the idle timeout (10 s, here
// scaled to 1 s) and asks for the rest only; the sixth try is the last.
TEST(FaultDownload, StalledTriesFailAfterTheIdleTimeoutEach) {
  FaultServer server;
  const std::string body = RandomBytes(50000, 3);
  server.Steps("/stall", {FaultServer::StallAt(body, 20000, "\"s1\"")});
  ASSERT_TRUE(server.Start());
  auto start = std::chrono::steady_clock::now();
  Fetched f = Fetch(server.Url("/stall").c_str(), 102400, SIZE_MAX, Timed(0.1));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(f.result, 1);
  EXPECT_TRUE(f.closed);
  EXPECT_EQ(f.bytes, body.substr(0, 20000));
  // Six idle timeouts of 1 s and pauses of 0.1, 0.2, 0.4, 0.8 and 1.5 s.
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 14s);
  EXPECT_NE(f.log.find("Download failed! Error - "), std::string::npos);
  std::vector<FaultServer::Request> requests = server.Requests("/stall");
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].range, "");
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].range, "bytes=20000-");
    EXPECT_EQ(requests[i].ifRange, "\"s1\"");
    EXPECT_EQ(requests[i].status, 206);
  }
}

TEST(FaultDownload, ConsumerThatStopsWhileTheServerStallsEndsTheTransferAtOnce) {
  // Nothing arrives after the first 20000 bytes: without noticing the
  // consumer the transfer would wait for the idle timeout.
  FaultServer server;
  const std::string body = RandomBytes(50000, 5);
  server.StallAfter("/stall", body, 20000);
  ASSERT_TRUE(server.Start());
  auto start = std::chrono::steady_clock::now();
  Fetched f = Fetch(server.Url("/stall").c_str(), 102400, 20000);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(f.result, 2) << f.log;
  EXPECT_EQ(f.bytes, body.substr(0, 20000));
  EXPECT_LT(took, 5s);
}

TEST(FaultDownload, TrickleBelowTheMinimumRateFails) {
  // Five bytes a second: never idle, but far below 1 KiB/s, so each try
  // fails once its first rate window has passed (30 s, here 1.5 s).
  FaultServer server;
  FaultRoute trickle = FaultServer::Whole(std::string(1000, 't'), "\"t\"");
  trickle.pieceSize = 1;
  trickle.pauseMs = 200;
  server.Steps("/trickle", {trickle});
  ASSERT_TRUE(server.Start());
  auto start = std::chrono::steady_clock::now();
  Fetched f = Fetch(server.Url("/trickle").c_str(), 102400, SIZE_MAX, Timed(0.05));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(f.result, 1);
  EXPECT_TRUE(f.closed);
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 20s);
  EXPECT_GT(f.bytes.size(), 30u);
  EXPECT_EQ(f.bytes, std::string(f.bytes.size(), 't'));
  EXPECT_EQ(server.Hits("/trickle"), 6);
  EXPECT_NE(f.log.find("Download failed! Error - The request timed out."), std::string::npos)
      << f.log;
}

// A bound on the file's size, for a file whose length nothing signed names:
// an answer that announces more fails at once, one that does not say is cut
// at the bound, and neither is tried again (another try meets the same file).
TEST(FaultDownload, ABoundOnTheSizeIsNeverPassedNorRetried) {
  FaultServer server;
  const std::string body = RandomBytes(300000, 7);
  server.Serve("/announced", body);
  server.Steps("/unannounced",
               {FaultServer::Raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body)});
  server.Serve("/at-the-bound", body.substr(0, 100000));
  ASSERT_TRUE(server.Start());
  struct Case {
    std::string path;
    int result;
    size_t delivered;  // at most
  };
  const Case cases[] = {
      {"/announced", 1, 0},
      {"/unannounced", 1, 100000},
      {"/at-the-bound", 0, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DownloadOptions options = Timed(0.05);
    options.maxBytes = 100000;
    Fetched f = Fetch(server.Url(c.path).c_str(), 102400, SIZE_MAX, options);
    EXPECT_EQ(f.result, c.result) << f.log;
    EXPECT_LE(f.bytes.size(), c.delivered);
    EXPECT_EQ(f.bytes, body.substr(0, f.bytes.size()));
    EXPECT_EQ(server.Hits(c.path), 1);
    if (c.result == 1) {
      EXPECT_NE(f.log.find("the file is larger than the 100000 bytes allowed for it"),
                std::string::npos)
          << f.log;
    } else {
      EXPECT_EQ(f.bytes.size(), c.delivered);
    }
  }
}

// A download that keeps above the minimum rate but not within its deadline
// fails when the deadline has passed, retries included, and says so.
TEST(FaultDownload, ADeadlineEndsADownloadThatKeepsGoing) {
  FaultServer server;
  // 2000 bytes every 50 ms: 40 KB/s, far above the minimum rate, 10 s in all.
  server.Serve("/steady", RandomBytes(400000, 8), 2000, 50ms);
  ASSERT_TRUE(server.Start());
  DownloadOptions options = Timed(0.05);
  options.deadline = 1500ms;
  auto start = std::chrono::steady_clock::now();
  Fetched f = Fetch(server.Url("/steady").c_str(), 102400, SIZE_MAX, options);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(f.result, 1);
  EXPECT_TRUE(f.closed);
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 8s);
  EXPECT_LT(f.bytes.size(), 400000u);
  EXPECT_NE(f.log.find("Download failed! Error - the download did not end within its deadline "
                       "of 2 s"),
            std::string::npos)
      << f.log;
}

// The deadline a known length gives: the grace, and the per-MiB time for
// every byte, without overflow for the largest lengths.
TEST(Download, DeadlineForALength) {
  const DownloadTimes times;
  EXPECT_EQ(times.DeadlineFor(0), times.deadlineGrace);
  EXPECT_EQ(times.DeadlineFor(1 << 20), times.deadlineGrace + times.deadlinePerMiB);
  EXPECT_EQ(times.DeadlineFor(401 * 1024).count(),
            times.deadlineGrace.count() + times.deadlinePerMiB.count() * 401 / 1024);
  EXPECT_GT(times.DeadlineFor(UINT64_MAX), times.DeadlineFor(uint64_t{1} << 40));
  EXPECT_EQ(DownloadTimes::Scaled(0.5).DeadlineFor(1 << 20).count(),
            (times.deadlineGrace.count() + times.deadlinePerMiB.count()) / 2);
}

TEST(Download, UrlsThatCannotBeStartedFailAtOnce) {
  const DownloadOptions fast = Timed(0.01);       // a refused connection is tried three times
  int refused = testsupport::FreeLoopbackPort();  // nobody listens there
  ASSERT_NE(refused, 0);
  std::string refusedUrl = "http://127.0.0.1:" + std::to_string(refused) + "/x";
  for (const char* url :
       {static_cast<const char*>(nullptr), "", "not a url", "no-scheme/x", "ftp://127.0.0.1/x",
        "file:///etc/hostname", "http://", refusedUrl.c_str()}) {
    SCOPED_TRACE(url ? url : "(null)");
    Fetched f = Fetch(url, 102400, SIZE_MAX, fast);
    EXPECT_EQ(f.result, 1);
    EXPECT_TRUE(f.closed);
    EXPECT_EQ(f.bytes, "");
    EXPECT_NE(f.log.find("Download failed! Error - "), std::string::npos) << f.log;
  }
}

// The pauses before each retry, in ms, as the log tells them.
std::vector<long> Pauses(const std::string& log) {
  std::vector<long> pauses;
  const std::string mark = "trying again in ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    pauses.push_back(std::stol(log.substr(at + mark.size())));
  }
  return pauses;
}

// A 503 or 429 is tried again no sooner than its Retry-After says (seconds
// or a date, scaled here by a tenth), and not at all when that is past the
// download's time; a value that is neither is the usual pause (100 ms).
TEST(FaultDownload, RetryAfterIsHonouredWithinTheDownloadsTime) {
  const std::string body = RandomBytes(20000, 7);
  auto httpDate = [](time_t at) {
    char text[64];
    tm when{};
    gmtime_r(&at, &when);
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &when);
    return std::string(text);
  };
  struct Case {
    const char* what;
    FaultRoute first;
    int result;
    long fromMs, toMs;  // the one pause
  } cases[] = {
      {"seconds", FaultServer::Status(503, "3"), 0, 300, 300},
      {"a date", FaultServer::Status(429, httpDate(time(nullptr) + 30)), 0, 2800, 3000},
      {"a date gone by", FaultServer::Status(503, httpDate(0)), 0, 100, 100},
      {"no number", FaultServer::Status(503, "soon"), 0, 100, 100},
      {"past the download's time", FaultServer::Status(503, "100000"), 1, 0, 0},
      {"past any time", FaultServer::Status(429, "99999999999999"), 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultServer server;
    server.Steps("/busy", {c.first, FaultServer::Whole(body, "\"b\"")});
    ASSERT_TRUE(server.Start());
    Fetched f = Fetch(server.Url("/busy").c_str(), 102400, SIZE_MAX, Timed(0.1));
    EXPECT_EQ(f.result, c.result) << f.log;
    std::vector<long> pauses = Pauses(f.log);
    if (c.result == 0) {
      EXPECT_EQ(f.bytes, body);
      ASSERT_EQ(pauses.size(), 1u) << f.log;
      EXPECT_GE(pauses[0], c.fromMs);
      EXPECT_LE(pauses[0], c.toMs);
      EXPECT_EQ(server.Hits("/busy"), 2);
    } else {
      EXPECT_TRUE(pauses.empty()) << f.log;
      EXPECT_NE(f.log.find("the server asks to wait"), std::string::npos) << f.log;
      EXPECT_EQ(server.Hits("/busy"), 1);
    }
  }
}

// No server where the URL points: three tries, then a failure. A server
// that answered once and then went away gets every retry.
TEST(FaultDownload, AServerNeverReachedFailsFastOneThatWentAwayIsRetried) {
  const DownloadOptions fast = Timed(0.1);
  int refused = testsupport::FreeLoopbackPort();
  ASSERT_NE(refused, 0);
  Fetched never =
      Fetch(("http://127.0.0.1:" + std::to_string(refused) + "/x").c_str(), 102400, SIZE_MAX, fast);
  EXPECT_EQ(never.result, 1);
  EXPECT_EQ(Pauses(never.log), (std::vector<long>{100, 200})) << never.log;
  EXPECT_NE(never.log.find("(not reached in 3 tries)"), std::string::npos) << never.log;

  FaultServer server;
  const std::string body = RandomBytes(200000, 8);
  server.Steps("/gone", {FaultServer::CutAt(body, 50000, "\"g\"")});
  ASSERT_TRUE(server.Start());
  DownloadOptions options = fast;
  // Once the cut is in, the server is gone for good.
  options.progress = [&server](uint64_t done, uint64_t) {
    if (done >= 50000) server.Stop();
  };
  Fetched gone = Fetch(server.Url("/gone").c_str(), 102400, SIZE_MAX, options);
  EXPECT_EQ(gone.result, 1);
  EXPECT_EQ(gone.bytes, body.substr(0, 50000));
  EXPECT_EQ(Pauses(gone.log).size(), 5u) << gone.log;
}

// The events on their own: pieces of at most the capacity, in order, and a
// failure that the consumer sees as a failed stream after what it had.
TEST(Download, EventsSplitPiecesAndFailTheBuffer) {
  auto buffer = RingBuffer::Create(1, 1000);
  Downloader downloader;
  downloader.setBuffer(buffer.get());
  std::string got;
  std::thread consumer([&] {
    char block[333];
    int n;
    while ((n = buffer->Read(block, sizeof block)) > 0) got.append(block, static_cast<size_t>(n));
  });
  const std::string body = RandomBytes(3000, 4);
  downloader.DidReceiveData(std::span(reinterpret_cast<const uint8_t*>(body.data()), 0));
  downloader.DidReceiveResponse();
  downloader.DidReceiveData(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  downloader.DidFinishLoading();
  consumer.join();
  EXPECT_EQ(downloader.returnCode(), 0);
  EXPECT_TRUE(got == body);

  auto cut = RingBuffer::Create(2, 100);
  Downloader second;
  second.setBuffer(cut.get());
  second.DidReceiveResponse();
  second.DidReceiveData(std::span(reinterpret_cast<const uint8_t*>("new"), 3));
  second.DidFailWithError("gone", "http://host/x");
  char block[100];
  EXPECT_EQ(cut->Read(block, sizeof block), 3);
  EXPECT_EQ(std::string(block, 3), "new");
  EXPECT_EQ(cut->Read(block, sizeof block), -1);
  EXPECT_EQ(second.returnCode(), 1);
}

}  // namespace
}  // namespace qv
