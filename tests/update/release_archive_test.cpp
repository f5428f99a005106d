// An archive a release file names, downloaded as an online bundle's first
// runtime is: through the Downloader's retries and kept bytes, stopped past
// the named length, and taken only with the named length and digest.
// Against the fault server on loopback.
#include "update/release_archive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "integrity/signing.h"
#include "net/partial_download.h"
#include "tests/net/fetch.h"
#include "tests/support/fault_server.h"
#include "tests/support/test_dir.h"

namespace qv::update {
namespace {

using testing::TempDir;
using testsupport::FaultServer;
using testsupport::FaultSteps;

constexpr size_t kSize = 1 << 20;
const std::string kTag = "\"v1\"";

// The entry a release would write for `body`.
ReleaseEntry EntryFor(const std::string& body, const std::string& folder) {
  std::string path = folder + "/reference";
  EXPECT_TRUE(testsupport::WriteFile(path, body));
  std::optional<ArchiveDigest> digest = MixedDigestOfFile(path, nullptr);
  EXPECT_TRUE(digest.has_value());
  unlink(path.c_str());
  ReleaseEntry entry;
  entry.role = ReleaseRole::kRuntime;
  entry.name = "Mac64JRE";
  entry.version = 17;
  entry.length = static_cast<int64_t>(body.size());
  if (digest) entry.digest = *digest;
  entry.file = "Quvelta-Mac64JRE-17-archive.p2.l2";
  return entry;
}

TEST(ReleaseArchive, TakesOnlyTheNamedLengthAndDigestAndAsksForTheRestAfterACut) {
  ScaledTimes fast("0.05");
  TempDir dir;
  const std::string body = RandomBytes(kSize, 21);
  const ReleaseEntry good = EntryFor(body, dir.path());
  ReleaseEntry shorter = good, longer = good, otherDigest = good;
  shorter.length = good.length - 10;  // the server sends more than named
  longer.length = good.length + 10;   // the server sends less than named
  otherDigest.digest[0] ^= 1;
  struct Case {
    const char* name;
    FaultSteps steps;
    const ReleaseEntry* entry;
    const char* refusal;  // nullptr: taken
    size_t requests;
  } cases[] = {
      {"whole", {FaultServer::Whole(body, kTag)}, &good, nullptr, 1},
      {"cut at 50 %, then the rest",
       {FaultServer::CutAt(body, kSize / 2, kTag), FaultServer::Whole(body, kTag)},
       &good,
       nullptr,
       2},
      {"more than the named length", {FaultServer::Whole(body, kTag)}, &shorter, "longer than", 1},
      {"less than the named length", {FaultServer::Whole(body, kTag)}, &longer, "of the", 1},
      {"another digest", {FaultServer::Whole(body, kTag)}, &otherDigest, "digest", 1},
      {"a 404", {FaultServer::Status(404)}, &good, "download failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    server.Steps("/a", c.steps);
    ASSERT_TRUE(server.Start());
    std::string path = dir.path() + "/archive.checked";
    std::string error;
    bool taken = DownloadReleaseArchive(server.Url("/a"), path, *c.entry, {}, error);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(taken) << error;
      EXPECT_TRUE(testsupport::ReadFile(path) == body);
    } else {
      EXPECT_FALSE(taken);
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      EXPECT_NE(access(path.c_str(), F_OK), 0) << "a refused download stays on disk";
    }
    std::vector<FaultServer::Request> requests = server.Requests("/a");
    EXPECT_EQ(requests.size(), c.requests);
    if (c.requests == 2) {
      EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(kSize / 2) + "-");
    }
    unlink(path.c_str());
  }
}

// A run that ended half-way keeps what it took; the next run asks only for
// the rest, and takes the archive whole.
TEST(ReleaseArchive, ANextRunResumesWhatAnEarlierRunTook) {
  ScaledTimes fast("0.05");
  TempDir dir;
  const std::string body = RandomBytes(kSize, 22);
  const ReleaseEntry entry = EntryFor(body, dir.path());
  FaultServer server;
  server.Steps("/a", {FaultServer::CutAt(body, kSize / 2, kTag), FaultServer::Whole(body, kTag)});
  ASSERT_TRUE(server.Start());
  std::string keep = dir.path() + "/kept";
  std::string path = dir.path() + "/archive.checked";
  DownloadOptions once;
  once.retry = false;
  once.partialPath = PreparePartialDownload(keep, entry.file);
  std::string error;
  EXPECT_FALSE(DownloadReleaseArchive(server.Url("/a"), path, entry, once, error));

  DownloadOptions next;
  next.partialPath = PreparePartialDownload(keep, entry.file);
  EXPECT_TRUE(DownloadReleaseArchive(server.Url("/a"), path, entry, next, error)) << error;
  EXPECT_TRUE(testsupport::ReadFile(path) == body);
  std::vector<FaultServer::Request> requests = server.Requests("/a");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(kSize / 2) + "-");
  EXPECT_LE(server.BodyBytesSent("/a"), kSize * 115 / 100);
}

}  // namespace
}  // namespace qv::update
