// The update's bounds for real, against nginx: a transfer that keeps just
// above the minimum rate meets the deadline its signed length gives and the
// next place is tried; one updater per master folder runs at a time; a kept
// release file that fails its check is dropped with its validators.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/nginx_server.h"
#include "tests/update/update_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class UpdateBoundsTest : public UpdateTest {
 public:
  // The bundle's program with the test build of the wrapper in place of the
  // shipped one (the tail behind it unchanged), so that it and its updater
  // read the test knobs of their environment.
  void UseTestBuild(const std::string& bundle) {
    std::string program = work_ + "/" + bundle + "/Contents/MacOS/Hello";
    std::string bytes = Slurp(program);
    std::string shipped = Slurp(BuiltWrapper());
    ASSERT_EQ(bytes.compare(0, shipped.size(), shipped), 0) << "the tail is not behind the wrapper";
    std::string withKnobs = Slurp(TestBuildWrapper()) + bytes.substr(shipped.size());
    fs::remove(program);
    std::ofstream(program, std::ios::binary) << withKnobs;
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }

  // One start with the download times a tenth of the product's; the start
  // itself runs version `version`.
  void StartFast(const std::string& version, const std::string& bundle) {
    RunOptions options;
    options.cwd = work_;
    options.timeoutSeconds = 240;
    options.env = {"QV_DOWNLOAD_TIME_SCALE=0.1"};
    RunResult r = RunProgram(work_ + "/" + bundle + "/Contents/MacOS/Hello", {}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "running=v" + version + "\n")) << r.out;
  }
};

// A second nginx serves the same site with every archive at 2 KiB/s: twice
// the minimum rate, so only the deadline stops it. Version 2's archive
// (200 KB of random bytes in it) would take 100 s; its deadline, at a
// tenth of the product's times, is about 7 s. The release names the first
// nginx as a mirror, which gives it whole. A second start while the first
// updater still trickles finds that updater running and ends.
TEST_F(UpdateBoundsTest, ATrickleMeetsItsDeadlineAndOneUpdaterRunsAtATime) {
  fs::create_directories(work_ + "/nginx-slow");
  testsupport::NginxServer slow(work_ + "/site", work_ + "/nginx-slow");
  slow.SetServerLines("    location ~ -archive\\.p2\\.l2$ { limit_rate 2k; }\n");
  ASSERT_TRUE(slow.Start()) << slow.error();
  Publish("1");
  WrapV1(false, slow.Url(""));
  UseTestBuild("dist/Hello.app");
  if (HasFatalFailure()) return;
  StartFast("1", "dist/Hello.app");
  WaitForUpdaters(1);

  std::mt19937 random(31);
  std::string noise(200 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::ofstream(work_ + "/libs/noise.bin", std::ios::binary) << noise;
  // No delta: the trickle is the archive's.
  Publish("2", {"--mirror", url_, "--deltas", "0"});
  size_t before = Logs().size();
  StartFast("1", "dist/Hello.app");
  // The first updater has begun its trickle before the second start.
  for (int i = 0; i < 600 && !Contains(Logs().substr(before), "Fetching application Hello 2");
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  StartFast("1", "dist/Hello.app");
  std::string said = WaitForUpdaters(3).substr(before);
  EXPECT_EQ(Count(said, "Another updater for " + Master() + " is running; this one ends"), 1u)
      << said;
  EXPECT_EQ(Count(said, "[Update] Fetching application Hello 2 from "), 2u) << said;
  EXPECT_TRUE(Contains(said,
                       "[Update] Refusing application Hello 2: the transfer did not end "
                       "within its deadline of "))
      << said;
  EXPECT_TRUE(Contains(said, "[Update] Trying the next place for application Hello 2: " + url_))
      << said;
  EXPECT_TRUE(Contains(said, "[Update] Installed application Hello 2")) << said;
  EXPECT_TRUE(fs::is_empty(Master() + "/QuveltaUpdates"));
  StartRuns("2");
}

// The release file kept in the master folder is changed after it was
// checked; the server, asked with its validators, answers 304. The kept
// copy is refused, dropped with its validators, and the server asked again
// without them; the next check finds a kept copy that passes.
TEST_F(UpdateTest, AKeptReleaseFileThatFailsItsCheckIsDroppedWithItsValidators) {
  Publish("1");
  WrapV1(false);
  StartRuns("1");
  WaitForUpdaters(1);
  const std::string kept = Master() + "/QVRelease.txt";
  std::string text = Slurp(kept);
  size_t at = text.find("application 1");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 13, "application 7");
  {
    std::ofstream out(kept, std::ios::binary | std::ios::trunc);
    out << text;
  }
  size_t before = Logs().size();
  StartRuns("1");
  std::string said = WaitForUpdaters(2).substr(before);
  EXPECT_TRUE(Contains(said, "[Update] The release file is unchanged\n")) << said;
  EXPECT_TRUE(Contains(said, "signature is not valid")) << said;
  EXPECT_TRUE(Contains(said,
                       "[Update] The kept release file fails its check; it is dropped and the "
                       "server asked again without conditions\n"))
      << said;
  EXPECT_TRUE(Contains(said, "[Update] Updater done (status 0)")) << said;
  EXPECT_EQ(Slurp(kept), Slurp(work_ + "/site/Quvelta-Hello-release.txt"));

  before = Logs().size();
  StartRuns("1");
  said = WaitForUpdaters(3).substr(before);
  EXPECT_TRUE(Contains(said, "[Update] The release file is unchanged\n")) << said;
  EXPECT_FALSE(Contains(said, "Refusing the release file")) << said;
  EXPECT_FALSE(fs::exists(Master() + "/Quvelta-Hello-7-complete"));
}

}  // namespace
}  // namespace qv::wrappertest
