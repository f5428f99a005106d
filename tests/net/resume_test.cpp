// Downloads that break and go on: retries within one download that ask for
// the rest only, servers that ignore ranges or change the file, and partial
// downloads kept for a later run. Against the fault server on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net/downloader.h"
#include "net/partial_download.h"
#include "tests/net/fetch.h"
#include "tests/support/fault_server.h"
#include "tests/support/test_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testsupport::FaultRoute;
using testsupport::FaultServer;
using testsupport::FaultSteps;

constexpr size_t kSize = 1 << 20;
const std::string kTag = "\"v1\"";

size_t At(int percent) {
  return kSize * static_cast<size_t>(percent) / 100;
}

// Progress never runs backwards and ends at the whole.
void ExpectSteadyProgress(const Fetched& f, uint64_t total) {
  ASSERT_FALSE(f.progress.empty());
  for (size_t i = 1; i < f.progress.size(); ++i) {
    EXPECT_GE(f.progress[i].first, f.progress[i - 1].first) << "at report " << i;
  }
  EXPECT_EQ(f.progress.back().first, total);
  EXPECT_EQ(f.progress.back().second, total);
}

TEST(Resume, WithinOneDownloadEachByteIsDeliveredOnce) {
  const DownloadOptions fast = Timed(0.05);
  const std::string body = RandomBytes(kSize, 11);
  struct Case {
    const char* name;
    FaultSteps steps;
    std::vector<std::string> ranges;  // the Range of each request
  } cases[] = {
      {"cut at 30 %",
       {FaultServer::CutAt(body, At(30), kTag), FaultServer::Whole(body, kTag)},
       {"", "bytes=" + std::to_string(At(30)) + "-"}},
      {"cut at 60 %",
       {FaultServer::CutAt(body, At(60), kTag), FaultServer::Whole(body, kTag)},
       {"", "bytes=" + std::to_string(At(60)) + "-"}},
      {"cut at 90 %",
       {FaultServer::CutAt(body, At(90), kTag), FaultServer::Whole(body, kTag)},
       {"", "bytes=" + std::to_string(At(90)) + "-"}},
      {"cuts at 30, 60 and 90 % in a row",
       {FaultServer::CutAt(body, At(30), kTag), FaultServer::CutAt(body, At(60), kTag),
        FaultServer::CutAt(body, At(90), kTag), FaultServer::Whole(body, kTag)},
       {"", "bytes=" + std::to_string(At(30)) + "-", "bytes=" + std::to_string(At(60)) + "-",
        "bytes=" + std::to_string(At(90)) + "-"}},
      {"503, then the file", {FaultServer::Status(503), FaultServer::Whole(body, kTag)}, {"", ""}},
      {"429 and 408, then the file",
       {FaultServer::Status(429), FaultServer::Status(408), FaultServer::Whole(body, kTag)},
       {"", "", ""}},
      {"a stall past the idle timeout, then the rest",
       {FaultServer::StallAt(body, At(40), kTag), FaultServer::Whole(body, kTag)},
       {"", "bytes=" + std::to_string(At(40)) + "-"}},
      // The whole file again: the bytes the stream has are skipped.
      {"a server that ignores Range",
       {FaultServer::CutAt(body, At(10), kTag, false), FaultServer::Whole(body, kTag, false)},
       {"", "bytes=" + std::to_string(At(10)) + "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    server.Steps("/a", c.steps);
    ASSERT_TRUE(server.Start());
    Fetched f = Fetch(server.Url("/a").c_str(), 102400, SIZE_MAX, fast);
    EXPECT_EQ(f.result, 0) << f.log.substr(0, 3000);
    EXPECT_TRUE(f.bytes == body) << "got " << f.bytes.size() << " bytes";
    ExpectSteadyProgress(f, kSize);
    std::vector<FaultServer::Request> requests = server.Requests("/a");
    ASSERT_EQ(requests.size(), c.ranges.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].range, c.ranges[i]) << "request " << i;
      EXPECT_EQ(requests[i].ifRange, c.ranges[i].empty() ? "" : kTag) << "request " << i;
    }
    EXPECT_LE(server.BodyBytesSent("/a"), kSize * 115 / 100);
  }
}

// If-Range names the first answer's file: the server sends its new file
// whole, and the download ends with 3 so that the caller starts over. A
// download started then gets the new file, and a bar that both fill stays
// where the first left it until the second passes it.
TEST(Resume, AFileReplacedOnTheServerIsNeverSpliced) {
  const std::string before = RandomBytes(kSize, 12);
  const std::string after = RandomBytes(kSize, 13);
  for (bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "the server honours Range" : "the server ignores Range");
    FaultServer server;
    server.Steps("/a", {FaultServer::CutAt(before, At(50), kTag, ranges),
                        FaultServer::Whole(after, "\"v2\"", ranges)});
    ASSERT_TRUE(server.Start());
    std::vector<int> bar;
    DownloadOptions options = Timed(0.05);
    options.progress = PercentProgress([&bar](int percent) { bar.push_back(percent); });
    Fetched f = Fetch(server.Url("/a").c_str(), 102400, SIZE_MAX, options);
    EXPECT_EQ(f.result, 3) << f.log.substr(0, 3000);
    EXPECT_EQ(f.bytes, before.substr(0, f.bytes.size()));
    EXPECT_NE(f.log.find("Download restarts: "), std::string::npos);
    std::vector<FaultServer::Request> requests = server.Requests("/a");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].ifRange, kTag);
    EXPECT_EQ(requests[1].status, 200);

    ASSERT_FALSE(bar.empty());
    const int before = bar.back();
    EXPECT_GE(before, 40);  // the first file's cut, where the bar stood
    Fetched again = Fetch(server.Url("/a").c_str(), 102400, SIZE_MAX, options);
    EXPECT_EQ(again.result, 0);
    EXPECT_TRUE(again.bytes == after);
    // The second download's reports began again at 0; the bar did not.
    EXPECT_LT(again.progress.front().first, again.progress.back().first / 10);
    for (size_t i = 1; i < bar.size(); ++i) EXPECT_GT(bar[i], bar[i - 1]) << "at " << i;
    EXPECT_EQ(bar.back(), 100);
  }
}

class PartialFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  std::string Prepare(const std::string& name) {
    return PreparePartialDownload(dir_ / "partial", name);
  }

  TempDir dir_;
};

// A download that fails keeps what arrived; the next one asks for the rest
// only, delivers the kept bytes first and removes them once whole.
TEST_F(PartialFiles, AFailedDownloadIsResumedByTheNext) {
  const std::string body = RandomBytes(kSize, 14);
  FaultSteps steps(6, FaultServer::CutAt(body, At(50), kTag));  // every try of the first
  steps.push_back(FaultServer::Whole(body, kTag));
  FaultServer server;
  server.Steps("/a.p2.l2", steps);
  ASSERT_TRUE(server.Start());
  DownloadOptions options = Timed(0.05);
  options.partialPath = Prepare("a.p2.l2");
  ASSERT_FALSE(options.partialPath.empty());

  Fetched first = Fetch(server.Url("/a.p2.l2").c_str(), 102400, SIZE_MAX, options);
  EXPECT_EQ(first.result, 1);
  EXPECT_EQ(first.bytes, body.substr(0, At(50)));
  struct stat st {};
  ASSERT_EQ(stat(options.partialPath.c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), At(50));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "partial").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Fetched second = Fetch(server.Url("/a.p2.l2").c_str(), 102400, SIZE_MAX, options);
  EXPECT_EQ(second.result, 0) << second.log.substr(0, 3000);
  EXPECT_TRUE(second.bytes == body);
  std::vector<FaultServer::Request> requests = server.Requests("/a.p2.l2");
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[6].range, "bytes=" + std::to_string(At(50)) + "-");
  EXPECT_EQ(requests[6].ifRange, kTag);
  EXPECT_EQ(requests[6].bodyBytes, kSize - At(50));
  // The bar goes on from where the kept bytes end.
  ASSERT_FALSE(second.progress.empty());
  EXPECT_GT(second.progress.front().first, At(50));
  ExpectSteadyProgress(second, kSize);
  EXPECT_FALSE(fs::exists(options.partialPath));
  EXPECT_FALSE(fs::exists(options.partialPath + "-info"));
}

// Kept bytes of a file the server no longer has are dropped, not spliced:
// by If-Range (200 with the new file), by a range the file no longer
// has (416), and by a URL that is not the one they were kept for.
TEST_F(PartialFiles, KeptBytesOfAnotherFileAreDropped) {
  const std::string old = RandomBytes(kSize, 15);
  const std::string current = RandomBytes(kSize / 4, 16);
  struct Case {
    const char* name;
    std::string path;
    std::string keptFor;  // the path whose download left the bytes
    int wholeAfter;       // the request that gets the file whole
  } cases[] = {
      {"changed file", "/a", "/a", 1},
      {"shorter file under the same validator", "/b", "/b", 2},
      {"another URL", "/c", "/old", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    server.Steps("/a", {FaultServer::Whole(current, "\"v2\"")});
    // The same validator, so only the missing range tells.
    server.Steps("/b", {FaultServer::Whole(current, kTag)});
    server.Steps("/c", {FaultServer::Whole(current, "\"v2\"")});
    ASSERT_TRUE(server.Start());
    DownloadOptions options = Timed(0.05);
    options.partialPath = Prepare("x");
    {
      // One try, as a run that was stopped: what arrived is kept.
      PartialDownload keep(options.partialPath);
      ASSERT_TRUE(keep.Begin(server.Url(c.keptFor), kTag, kSize));
      keep.Append(0, reinterpret_cast<const uint8_t*>(old.data()), At(50));
    }
    Fetched f = Fetch(server.Url(c.path).c_str(), 102400, SIZE_MAX, options);
    EXPECT_EQ(f.result, 0) << f.log.substr(0, 3000);
    EXPECT_TRUE(f.bytes == current) << "got " << f.bytes.size();
    std::vector<FaultServer::Request> requests = server.Requests(c.path);
    ASSERT_EQ(requests.size(), static_cast<size_t>(c.wholeAfter));
    EXPECT_EQ(requests.back().status, 200);
    EXPECT_EQ(requests.back().bodyBytes, current.size());
    EXPECT_FALSE(fs::exists(options.partialPath));
  }
}

// An answer as a server might put it on the wire.
std::string Answer(const std::string& statusLine, const std::string& headers,
                   const std::string& body) {
  return "HTTP/1.1 " + statusLine + "\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

std::string Chunk(const std::string& bytes) {
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

// Only the last answer of a redirect chain speaks for the file, and no
// answer hands on more than it announced or less than the stream already
// has. Each case ends with the whole, right file, or with a failure that
// says so (3: the file is another one, the caller starts over); progress
// never passes the file's size.
TEST_F(PartialFiles, AnswersAreJudgedByWhatTheyCarry) {
  const std::string body = RandomBytes(1001, 17);
  const std::string small = RandomBytes(777, 18);
  const std::string tag = "\"t\"";
  auto part = [&](const std::string& file, size_t first, size_t length, const std::string& range,
                  const std::string& bytes) {
    return Answer("206 Partial Content",
                  "ETag: " + tag + "\r\nContent-Range: bytes " + range + "/" +
                      std::to_string(file.size()) +
                      "\r\nContent-Length: " + std::to_string(length) + "\r\n",
                  bytes.empty() ? file.substr(first, length) : bytes);
  };
  struct Case {
    const char* name;
    std::string file;
    FaultSteps steps;  // of /f, which /r redirects to
    bool redirected;   // the download asks for /r
    size_t kept;       // bytes kept by an earlier run
    int result;
    std::vector<std::string> ranges;  // of each request of /f
  } cases[] = {
      {"kept bytes resumed through a redirect",
       body,
       {FaultServer::Whole(body, tag)},
       true,
       500,
       0,
       {"bytes=500-"}},
      {"a cut behind a redirect resumed",
       body,
       {FaultServer::CutAt(body, 400, tag), FaultServer::Whole(body, tag)},
       true,
       0,
       0,
       {"", "bytes=400-"}},
      {"a part not asked for, behind a redirect",
       body,
       {FaultServer::Raw(part(body, 500, 501, "500-1000", "")), FaultServer::Whole(body, tag)},
       true,
       0,
       0,
       {"", ""}},
      {"a part longer than its range",
       small,
       {FaultServer::CutAt(small, 728, tag),
        FaultServer::Raw(part(small, 0, 774, "728-776", small.substr(0, 774))),
        FaultServer::Whole(small, tag)},
       false,
       0,
       0,
       {"", "bytes=728-", "bytes=728-"}},
      {"a chunked part that goes on past the file",
       small,
       {FaultServer::CutAt(small, 728, tag),
        FaultServer::Raw(Answer("206 Partial Content",
                                "ETag: " + tag + "\r\nContent-Range: bytes 728-776/777\r\n" +
                                    "Transfer-Encoding: chunked\r\n",
                                Chunk(small.substr(728) + small) + "0\r\n\r\n"))},
       false,
       0,
       1,
       {"", "bytes=728-"}},
      {"a whole answer shorter than what was delivered",
       body,
       {FaultServer::Raw(Answer("200 OK", "ETag: " + tag + "\r\nTransfer-Encoding: chunked\r\n",
                                Chunk(body.substr(0, 501)))),
        FaultServer::Raw(Answer("200 OK", "ETag: " + tag + "\r\nContent-Length: 0\r\n", ""))},
       false,
       0,
       3,
       {"", "bytes=501-"}},
      {"a redirect that names no place",
       body,
       {FaultServer::Raw(Answer("302 Found", "Content-Length: 4\r\n", "page"))},
       false,
       0,
       1,
       {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    server.Redirect("/r", "/f", "a page of its own", 301);
    server.Steps("/f", c.steps);
    ASSERT_TRUE(server.Start());
    const std::string url = server.Url(c.redirected ? "/r" : "/f");
    DownloadOptions options = Timed(0.05);
    options.partialPath = Prepare("x");
    if (c.kept > 0) {
      PartialDownload keep(options.partialPath);
      ASSERT_TRUE(keep.Begin(url, tag, c.file.size()));
      keep.Append(0, reinterpret_cast<const uint8_t*>(c.file.data()), c.kept);
    }
    Fetched f = Fetch(url.c_str(), 102400, SIZE_MAX, options);
    EXPECT_EQ(f.result, c.result) << f.log.substr(0, 3000);
    if (c.result == 0) {
      EXPECT_TRUE(f.bytes == c.file) << "got " << f.bytes.size() << " bytes";
      ExpectSteadyProgress(f, c.file.size());
    } else {
      EXPECT_TRUE(c.file.compare(0, f.bytes.size(), f.bytes) == 0) << "not a prefix";
      EXPECT_NE(f.log.find(c.result == 3 ? "Download restarts: " : "Download failed! Error - "),
                std::string::npos)
          << f.log.substr(0, 3000);
    }
    for (const auto& [done, total] : f.progress) {
      EXPECT_LE(done, c.file.size());
      if (total > 0) {
        EXPECT_EQ(total, c.file.size());
      }
    }
    std::vector<FaultServer::Request> requests = server.Requests("/f");
    ASSERT_EQ(requests.size(), c.ranges.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].range, c.ranges[i]) << "request " << i;
      EXPECT_EQ(requests[i].ifRange, c.ranges[i].empty() ? "" : tag) << "request " << i;
    }
  }
}

TEST_F(PartialFiles, OnlyTheWantedDownloadStaysInItsOwnersFolder) {
  ASSERT_TRUE(testsupport::WriteFile(Prepare("old.p2.l2"), "old"));
  ASSERT_TRUE(testsupport::WriteFile(dir_ / "partial/old.p2.l2.part-info", "x"));
  chmod((dir_ / "partial").c_str(), 0755);
  std::string path = Prepare("new.p2.l2");
  EXPECT_EQ(path, dir_ / "partial/new.p2.l2.part");
  EXPECT_TRUE(fs::is_empty(dir_ / "partial"));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "partial").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Names that lead elsewhere, and a folder that is a link, keep nothing.
  EXPECT_EQ(Prepare("../x"), "");
  EXPECT_EQ(Prepare(""), "");
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "link");
  EXPECT_EQ(PreparePartialDownload(dir_ / "link", "a"), "");
  RemovePartialDownloads(dir_ / "partial");
  EXPECT_FALSE(fs::exists(dir_ / "partial"));
}

}  // namespace
}  // namespace qv
