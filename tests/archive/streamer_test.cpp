/*
 * Tests the download and extraction pipelines end to end, with input from a ring buffer filled by
 * the test, from a real nginx and from a server that fails on purpose. Where the log, a resource
 * limit or a private mount matters, the pipeline runs in a child through CaptureInChild, and the
 * child's exit status carries the result back to the expectations. Sample describes the archive
 * and kSampleListing is what extracting it must leave on disk, so the two have to change together.
 * The Pipelines fixture shares one served folder and one nginx among its tests, while each
 * extraction gets a fresh TempDir.
 */
#include "archive/streamer.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>

#include "tests/archive/archive_fixtures.h"
#include "tests/common/address_limit.h"
#include "tests/common/capture.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_dir.h"

namespace qv {
namespace {

using packager::ArchiveWriter;
using packager::Compression;
using testing::CaptureInChild;
using testing::Listing;
using testing::TempDir;
using testsupport::FaultServer;
using testsupport::NginxServer;
using testsupport::WriteFile;

// Without room for another thread the pipelines fail with a log line and
// the file stream reads as empty, instead of the program aborting.
TEST(PipelineThreads, StageThreadsThatCannotStartAreFailures) {
  if (!testing::kAddressLimitWorks) GTEST_SKIP() << "no address-space limit under a sanitizer";
  TempDir dir;
  struct Case {
    const char* name;
    std::function<bool()> run;  // true when it failed as it should
    const char* line;
  } cases[] = {
      {"DownloadToFile",
       [&] { return !DownloadToFile("http://127.0.0.1:9/none", dir.path() + "/out"); },
       "[Streamer] Unable to start the Downloader thread.\n"},
      {"DownloadAndExtract",
       [&] { return !DownloadAndExtract("http://127.0.0.1:9/none", dir.path()); },
       "[Streamer] Unable to start the Downloader thread.\n"},
      {"OpenFileStream",
       [&] {
         // A file that cannot be opened makes this case false, so it is not mistaken for the
         // thread failure the case is about.
         FILE* file = fopen("/proc/self/cmdline", "rb");
         char c;
         return file && OpenFileStream(file, 0)->Read(&c, 1) == -1;
       },
       "[Streamer] [FileReader] Unable to start the thread.\n"},
  };
  for (const Case& c : cases) {
    // The limit is set in the child, so it ends with that child and the next case starts without
    // it.
    testing::Captured run = CaptureInChild([&] {
      // Status 4 means the limit could not be set, and 3 that the pipeline did not fail as
      // expected. Both differ from the 0 checked below.
      if (!testing::LimitAddressSpace(4u << 20)) _exit(4);
      _exit(c.run() ? 0 : 3);
    });
    EXPECT_EQ(run.status, 0) << c.name << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << c.name << "\n" << run.out;
  }
}

// Larger than every pipeline buffer, so the stages really take turns.
std::string Payload(size_t n) {
  std::string bytes(n, '\0');
  // A fixed seed makes equal lengths give equal bytes, so expected contents can be built again
  // instead of stored. Each step wraps at 32 bits, and the top four bits masked with 7 give an
  // index from 0 to 7. The first step gives 99 * 1664525 + 1013904223 = 1178692198, whose top four
  // bits are 4, so the first byte is 'e'.
  uint32_t x = 99;
  for (char& c : bytes)
    c = static_cast<char>("abcdefghij\n"[(x = x * 1664525 + 1013904223) >> 28 & 7]);
  return bytes;
}

// The order of entries matters: readme.txt comes last, and the signed download test uses its log
// line to show that extraction precedes the signature check.
void Sample(ArchiveWriter& w) {
  w.AddFolder("lib");
  w.AddData(0, "lib/big.bin", Payload(700000));
  w.AddData(0, "readme.txt", "read me");
}

// Folders end in a slash and files read as path=contents, so one comparison covers names and
// bytes, and also catches leftover files.
const std::vector<std::string> kSampleListing = {"lib/", "lib/big.bin=" + Payload(700000),
                                                 "readme.txt=read me"};

// The same calls handle both formats: StartExtractStream is not told which one the feeder puts
// into the buffer.
TEST(StartExtractStream, XzAndLzmaFedByTheCaller) {
  for (Compression format : {Compression::kXz, Compression::kLzma}) {
    TempDir dir;
    testing::UseVerificationKey(true);
    auto compressed = RingBuffer::Create(5, 1048576);
    ExtractHandle handle = StartExtractStream(compressed, dir.path());
    std::thread feeder =
        testing::Feed(compressed, testing::Compressed(testing::Signed(Sample), format));
    EXPECT_EQ(WaitForExtractStream(handle), 0);
    feeder.join();
    EXPECT_EQ(Listing(dir.path()), kSampleListing);
  }
}

// One nginx for the download tests, serving a folder the tests fill.
class Pipelines : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The folders have to exist before files are
  // written into www and before nginx starts on them. The two archives hold the same entries and
  // differ in being signed.
  static void SetUpTestSuite() {
    site_ = new TempDir;
    mkdir((*site_ / "www").c_str(), 0755);
    mkdir((*site_ / "nginx").c_str(), 0755);
    WriteFile(*site_ / "www/signed.p2.l2", testing::Compressed(testing::Signed(Sample)));
    WriteFile(*site_ / "www/unsigned.p2.l2", testing::Compressed(testing::Archive(Sample)));
    WriteFile(*site_ / "www/version.txt", Payload(300000));
    WriteFile(*site_ / "www/plain.txt", "just text\n");
    nginx_ = new NginxServer(*site_ / "www", *site_ / "nginx");
    ASSERT_TRUE(nginx_->Start()) << nginx_->error();
  }
  // The server goes first, because it works in folders that belong to site_.
  static void TearDownTestSuite() {
    delete nginx_;
    delete site_;
  }
  static TempDir* site_;
  static NginxServer* nginx_;
};
TempDir* Pipelines::site_ = nullptr;
NginxServer* Pipelines::nginx_ = nullptr;

TEST_F(Pipelines, DownloadToFile) {
  TempDir dir;
  testing::Captured run = CaptureInChild(
      [&] { _exit(DownloadToFile(nginx_->Url("version.txt"), dir / "version.txt") ? 0 : 3); });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(testing::ReadWhole(dir / "version.txt"), Payload(300000));
  // Both stages report; which one does first is up to the scheduler.
  EXPECT_NE(run.out.find("[Streamer] [Downloader] Done (0).\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[Streamer] [FileSaver] Done.\n"), std::string::npos) << run.out;

  struct Failing {
    const char* name;
    std::string url;
    std::string path;
  };
  // The first three cases fail on the download side. The last has a good URL and fails on the
  // saving side, as its parent folder does not exist.
  for (const Failing& f :
       {Failing{"nothing listens",
                "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/x",
                dir / "a"},
        Failing{"missing file", nginx_->Url("missing.txt"), dir / "b"},
        Failing{"not a URL", "::::", dir / "c"},
        Failing{"path cannot be written", nginx_->Url("version.txt"), dir / "no/such/folder/d"}}) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(DownloadToFile(f.url, f.path));
  }
  // The file stays, holding what arrived: nothing.
  EXPECT_EQ(testing::ReadWhole(dir / "a"), "");
  EXPECT_EQ(testing::ReadWhole(dir / "b"), "");
}

TEST_F(Pipelines, DownloadToFileOnAFullDiskFails) {
  // 300000 bytes into a 64 KiB file system of the child's own, and into a
  // device that is always full.
  TempDir dir;
  std::string mountPoint = dir / "small";
  mkdir(mountPoint.c_str(), 0755);
  testing::Captured run = CaptureInChild([&] {
    // The order matters: the child gets its own mount namespace, then makes every mount private so
    // that nothing propagates back to the host, and only then mounts the small tmpfs. Status 77
    // reports that one of these steps was not permitted.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
      _exit(77);
    }
    bool small = DownloadToFile(nginx_->Url("version.txt"), mountPoint + "/version.txt");
    bool full = DownloadToFile(nginx_->Url("version.txt"), "/dev/full");
    // Each download that wrongly reports success sets its own bit: 1 for the small file system, 2
    // for /dev/full, 3 for both. Only two failures give 0.
    _exit((small ? 1 : 0) | (full ? 2 : 0));
  });
  if (run.status == 77) GTEST_SKIP() << "no mount namespace for a small file system";
  EXPECT_EQ(run.status, 0) << run.out;
  for (const std::string& path : {mountPoint + "/version.txt", std::string("/dev/full")}) {
    EXPECT_NE(run.out.find("[Streamer] [FileSaver] Unable to write " + path +
                           ": No space left on device\n"),
              std::string::npos)
        << run.out;
  }
}

TEST_F(Pipelines, DownloadAndExtractSignedArchive) {
  TempDir dir;
  testing::Captured run = CaptureInChild([&] {
    testing::UseVerificationKey(true);
    _exit(DownloadAndExtract(nginx_->Url("signed.p2.l2"), dir.path()) ? 0 : 3);
  });
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(Listing(dir.path()), kSampleListing);
  // Entries are written as they arrive and the signature is checked at the end, so the last file's
  // log line must come before the check's.
  EXPECT_LT(run.out.find("Extracted readme.txt"),
            run.out.find("[Unarchiver] Verifying signature\n"));
}

TEST_F(Pipelines, DownloadAndExtractOutcomes) {
  struct Case {
    const char* name;
    std::string path;
    bool key;
    int status;  // 0 true, 3 false, 1 the run ends
    std::vector<std::string> listing;
  };
  // An unsigned archive with a key is also unpacked before its check, so its empty listing means
  // that the refused files were removed again.
  std::vector<Case> cases = {
      {"unsigned without a key", "unsigned.p2.l2", false, 0, kSampleListing},
      {"unsigned with a key", "unsigned.p2.l2", true, 1, {}},
      // The decoder fails on text; the unarchiver meets an empty archive.
      {"plain text without a key", "plain.txt", false, 3, {}},
      {"missing file without a key", "missing.p2.l2", false, 3, {}},
      // A failed download is reported as one, not as a signature failure.
      {"missing file with a key", "missing.p2.l2", true, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::Captured run = CaptureInChild([&] {
      testing::UseVerificationKey(c.key);
      Status why;
      bool ok = DownloadAndExtract(nginx_->Url(c.path), dir.path(), {}, &why);
      // What ends the run ends the programs with status 1.
      _exit(ok ? 0 : why.endsTheRun() ? 1 : 3);
    });
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(Listing(dir.path()), c.listing);
    if (c.path == "plain.txt") {
      // In liblzma, 7 is LZMA_FORMAT_ERROR: the input was not recognised as a compressed stream.
      EXPECT_NE(run.err.find("lzma_code failed: 7"), std::string::npos);
    }
  }
}

TEST(PipelineFaults, ServerFaults) {
  std::string archive = testing::Compressed(testing::Signed(Sample));
  struct Case {
    const char* name;
    std::string path;
    bool key;
    // 0 is a full extraction and 3 a false result. The child uses 4 when the server does not
    // start, so that cannot pass for a failed download.
    int status;
  };
  // A transfer that fails is a failed download (false), with or without a
  // key, not a signature failure.
  for (const Case& c : {Case{"reset mid-body, key", "/reset.p2.l2", true, 3},
                        Case{"reset mid-body, no key", "/reset.p2.l2", false, 3},
                        Case{"redirected", "/moved.p2.l2", true, 0},
                        Case{"stalled past the timeout", "/stall.p2.l2", true, 3}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The server runs in the child too: the test process forks with no
    // thread of its own running.
    testing::Captured run = CaptureInChild([&] {
      // Failed tries are retried: shortened times keep six stalls short.
      SetDefaultDownloadTimes(DownloadTimes::Scaled(0.1));
      FaultServer server;
      // Half of a valid archive is sent before the fault, so the later stages already have data
      // when the transfer breaks.
      server.ResetAfter("/reset.p2.l2", archive, archive.size() / 2);
      server.StallAfter("/stall.p2.l2", archive, archive.size() / 2);
      // The redirect carries a body of its own. The case expects a full extraction, so those bytes
      // must not reach the decoder ahead of the archive.
      server.Redirect("/moved.p2.l2", "/final.p2.l2", "a page of its own");
      server.Serve("/final.p2.l2", archive, 4096, std::chrono::milliseconds(1));
      if (!server.Start()) _exit(4);
      testing::UseVerificationKey(c.key);
      bool ok = DownloadAndExtract(server.Url(c.path), dir.path());
      // _exit does not flush stdio buffers, so log lines still held there would be missing from
      // run.out.
      fflush(stdout);
      _exit(ok ? 0 : 3);
    });
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.status == 0) {
      EXPECT_EQ(Listing(dir.path()), kSampleListing);
    } else {
      EXPECT_NE(run.out.find("[Streamer] [Downloader] Download failed: "), std::string::npos);
      EXPECT_EQ(run.out.find("unable to verify signature"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qv
