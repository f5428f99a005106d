// Roll-outs for real: a site made by "packager publish" and changed by
// "packager rollout" and "packager pull", served by nginx, and a bundle
// started in the sandbox. The machine's bucket is planted (as this user's
// own file) on the side of the share each step needs, so that one client
// shows both sides of a share.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/fd.h"
#include "integrity/signing.h"
#include "packager/site/site_release.h"
#include "tests/support/nginx_server.h"
#include "tests/update/update_fixture.h"
#include "update/bucket.h"
#include "update/release_file.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;
using update::ReleaseRole;

class RolloutTest : public UpdateTest {
 public:
  // Version 1 published, wrapped, installed, and its first check done.
  void InstallV1() {
    Publish("1");
    WrapV1(false);
    StartRuns("1");
    WaitForUpdaters(1);
  }

  void Rollout(const std::vector<std::string>& change) { Site("rollout", change); }
  void Pull(const std::string& version) { Site("pull", {"--app-version", version}); }

  // Gives this machine a bucket inside or outside `share` % for version
  // `version` of the application.
  void PlantBucket(bool inside, int share, int64_t version) {
    uint64_t bucket = 1;
    while (update::BucketInShare(bucket, ReleaseRole::kApplication, version, share) != inside) {
      ++bucket;
    }
    std::string path = Master() + "/" + update::kBucketFile;
    fs::remove(path);
    std::ofstream(path) << "bucket " << bucket << "\n";
    chmod(path.c_str(), 0644);
  }

  std::string ReleasePath() { return work_ + "/site/Quvelta-Hello-release.txt"; }

  // The release file's format version and serial, as served.
  std::pair<std::string, int64_t> Served() {
    std::string text = Slurp(ReleasePath());
    size_t serial = text.find("\nserial ") + 8;
    return {text.substr(0, text.find('\n')),
            std::stoll(text.substr(serial, text.find('\n', serial) - serial))};
  }

  bool Installed(const std::string& version) {
    return fs::is_directory(Master() + "/Quvelta-Hello-" + version + "-complete");
  }

 private:
  void Site(const char* command, const std::vector<std::string>& change) {
    std::vector<std::string> args = {command, "--out", "site",   "--app-name",
                                     "Hello", "--key", "app.key"};
    args.insert(args.end(), change.begin(), change.end());
    Must(Packager(), args);
  }
};

// At 0 % nothing is installed, at 30 % a machine outside the share still
// gets nothing, and at 100 % it installs; each change is the same
// archives under a release file one serial higher, which goes back to
// format 1 once nothing is rolled out any more.
TEST_F(RolloutTest, AZeroShareInstallsNothingAndRaisingItInstalls) {
  InstallV1();
  PlantBucket(false, 30, 2);
  Publish("2", {"--rollout", "0"});
  auto [format, serial] = Served();
  EXPECT_EQ(format, "Quvelta-Release 3");
  const std::string archive = Slurp(work_ + "/site/Quvelta-Hello-2-archive.p2.l2");
  StartRuns("1");
  std::string logs = WaitForUpdaters(2);
  EXPECT_TRUE(Contains(logs, "The application Hello 2 is offered to 0 % of the clients")) << logs;
  EXPECT_FALSE(Installed("2"));

  Rollout({"--share", "30"});
  EXPECT_EQ(Served().second, serial + 1);
  StartRuns("1");
  logs = WaitForUpdaters(3);
  EXPECT_TRUE(Contains(logs, "offered to 30 % of the clients, and this one is not among them"))
      << logs;
  EXPECT_FALSE(Installed("2"));

  Rollout({"--share", "100"});
  EXPECT_EQ(Served(), std::make_pair(std::string("Quvelta-Release 1"), serial + 2));
  EXPECT_EQ(Slurp(work_ + "/site/Quvelta-Hello-2-archive.p2.l2"), archive);
  StartRuns("1");
  logs = WaitForUpdaters(4);
  EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 2")) << logs;
  StartRuns("2");
}

// A machine inside a 20 % share installs version 2; after a halt it keeps
// it, while a machine of the same bucket that lacks it (its folder gone)
// does not get it; lifting the halt reaches that machine again.
TEST_F(RolloutTest, AHaltKeepsTheVersionWhereItIsAndOffersItToNobodyElse) {
  InstallV1();
  PlantBucket(true, 20, 2);
  Publish("2", {"--rollout", "20"});
  StartRuns("1");
  std::string logs = WaitForUpdaters(2);
  EXPECT_TRUE(Contains(logs, "offered to 20 % of the clients, this one among them")) << logs;
  ASSERT_TRUE(Installed("2")) << logs;

  Rollout({"--halt"});
  StartRuns("2");
  logs = WaitForUpdaters(3);
  EXPECT_TRUE(Contains(logs, "not above 2, the installed one")) << logs;
  StartRuns("2");
  WaitForUpdaters(4);

  fs::remove_all(Master() + "/Quvelta-Hello-2-complete");
  StartRuns("1");
  logs = WaitForUpdaters(5);
  EXPECT_TRUE(Contains(logs, "The application Hello 2 is offered to 0 % of the clients")) << logs;
  EXPECT_FALSE(Installed("2"));

  Rollout({"--share", "20"});
  StartRuns("1");
  logs = WaitForUpdaters(6);
  EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 2")) << logs;
  StartRuns("2");
}

// Pulling version 2 brings the machine back to version 1, which it has;
// without version 1 on disk the start runs 2 once more while the updater
// fetches 1; version 2 is never installed again, and version 3 then
// installs as any update does.
TEST_F(RolloutTest, APulledVersionBringsClientsBackAndTheNextOneInstalls) {
  InstallV1();
  Publish("2");
  StartRuns("1");
  WaitForUpdaters(2);
  StartRuns("2");
  WaitForUpdaters(3);
  int64_t serial = Served().second;

  Pull("2");
  auto [format, pulledSerial] = Served();
  EXPECT_EQ(format, "Quvelta-Release 3");
  EXPECT_EQ(pulledSerial, serial + 1);
  StartRuns("2");  // the updater of this start learns of it
  std::string logs = WaitForUpdaters(4);
  EXPECT_TRUE(Contains(logs, "The publisher pulled application Hello 2")) << logs;
  EXPECT_EQ(Slurp(Master() + "/QVSetAside"), "pulled 2 Hello\n");
  StartRuns("1");
  WaitForUpdaters(5);

  fs::remove_all(Master() + "/Quvelta-Hello-1-complete");
  StartRuns("2");
  logs = WaitForUpdaters(6);
  EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 1")) << logs;
  StartRuns("1");
  logs = WaitForUpdaters(7);
  size_t pulledAt = logs.find("The publisher pulled application Hello 2");
  EXPECT_EQ(logs.find("Installed application Hello 2", pulledAt), std::string::npos) << logs;

  // Offered to every client, 3 settles the pull: the file is the one
  // bundles from before roll-outs read again, and this machine keeps its
  // mark.
  Publish("3");
  EXPECT_EQ(Served().first, "Quvelta-Release 1");
  StartRuns("1");
  logs = WaitForUpdaters(8);
  EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 3")) << logs;
  StartRuns("3");
  EXPECT_EQ(Slurp(Master() + "/QVSetAside"), "pulled 2 Hello\n");
}

// Version 2 is critical for every version below it, but its archive is not
// there when the first updater looks, so version 1 stays installed with the
// release kept. Without a network the next start says so and runs 1; with
// the server there, a start installs 2 first, its bar following the
// download, and runs 2 right away.
TEST_F(RolloutTest, ACriticalUpdateIsInstalledBeforeTheStart) {
  InstallV1();
  // No delta: it would bring version 2 without the archive held back.
  Publish("2", {"--critical", "2", "--deltas", "0"});
  const std::string archive = work_ + "/site/Quvelta-Hello-2-archive.p2.l2";
  fs::rename(archive, work_ + "/held-back");
  RunResult r = StartRuns("1");
  EXPECT_FALSE(Contains(r.out, "must update before they start")) << r.out;
  std::string logs = WaitForUpdaters(2);
  EXPECT_TRUE(Contains(logs, "Refusing application Hello 2")) << logs;
  ASSERT_FALSE(Installed("2"));

  // The same installation through a bundle whose server cannot be reached.
  WrapV1(false, "http://127.0.0.1:9/", "dist/Offline.app");
  r = StartRuns("1", "dist/Offline.app");
  EXPECT_TRUE(Contains(r.out, "Versions below 2 must update before they start")) << r.out;
  EXPECT_TRUE(Contains(r.out + r.err,
                       "The critical version 2 could not be installed (no network, or the server "
                       "failed; see logs/Updater.log): starting the installed version 1"))
      << r.out << r.err;
  WaitForUpdaters(4);  // the one the start waited for, and its own

  fs::rename(work_ + "/held-back", archive);
  // Another updater still runs when the start comes (this test holds its
  // lock for two seconds): the start's updater waits for it, then installs.
  Fd held(open((Master() + "/QVUpdater.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  std::thread release([&held] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    held.Close();
  });
  r = StartRuns("2");
  release.join();
  EXPECT_TRUE(Contains(r.out, "[Update] Critical update: 100 %")) << r.out;
  EXPECT_TRUE(Contains(r.out, "[Update] Installed the critical version 2; starting it")) << r.out;
  logs = WaitForUpdaters(6);
  EXPECT_TRUE(Contains(logs, "is running; waiting for it")) << logs;
  EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 2")) << logs;
}

// A background check waits a random part of a few seconds first. A server
// that turns the check away with 503 and Retry-After is left alone that
// long (and up to a quarter more) by every later updater of the machine,
// whichever bundle starts it; a check that gets an answer again clears it.
TEST_F(RolloutTest, ChecksSpreadAndWaitWhatRetryAfterAsks) {
  Publish("1");
  WrapV1(false);
  StartRuns("1");
  std::string logs = WaitForUpdaters(1);
  EXPECT_TRUE(Contains(logs, "(a random wait, so that starts spread)")) << logs;

  fs::create_directories(work_ + "/nginx-busy");
  testsupport::NginxServer busy(work_ + "/site", work_ + "/nginx-busy");
  busy.SetServerLines(
      "    location = /Quvelta-Hello-release.txt { add_header Retry-After 120 always; "
      "return 503; }\n");
  ASSERT_TRUE(busy.Start()) << busy.error();
  WrapV1(false, busy.Url(""), "dist/Busy.app");
  StartRuns("1", "dist/Busy.app");
  logs = WaitForUpdaters(2);
  EXPECT_TRUE(Contains(logs, "asked for a pause (Retry-After: 120): no check for ")) << logs;
  std::string state = Slurp(Master() + "/QVUpdateState");
  size_t at = state.find("retry ");
  ASSERT_NE(at, std::string::npos) << state;
  int64_t notBefore = std::stoll(state.substr(at + 6));
  int64_t now = static_cast<int64_t>(time(nullptr));
  EXPECT_GE(notBefore, now + 110);
  EXPECT_LE(notBefore, now + 151);

  Publish("2");
  StartRuns("1");
  logs = WaitForUpdaters(3);
  EXPECT_TRUE(Contains(logs, "(Retry-After), ")) << logs;
  EXPECT_FALSE(Installed("2"));

  // Once the time has passed, the next check goes and finds version 2.
  std::ofstream(Master() + "/QVUpdateState", std::ios::trunc)
      << state.substr(0, at) << "retry " << now - 1 << "\n";
  StartRuns("1");
  logs = WaitForUpdaters(4);
  EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 2")) << logs;
  EXPECT_EQ(Slurp(Master() + "/QVUpdateState").find("retry "), std::string::npos);
}

// What an attacker could serve or plant against a roll-out, each refused
// with version 1 still starting and version 2 not installed: the release
// of a 50 % share served again after the halt that followed it; a "pulled"
// mark added to a release (signed with another key, or written into the
// signed text); a bucket inside the share planted by another user. Last,
// the genuine 50 % release and this user's own bucket install version 2.
TEST_F(RolloutTest, RolloutAttacksAreRefused) {
  InstallV1();
  PlantBucket(true, 50, 2);
  Publish("2", {"--rollout", "50"});
  const std::string fifty = Slurp(ReleasePath());
  Rollout({"--halt"});
  const std::string halted = Slurp(ReleasePath());
  StartRuns("1");
  size_t updaters = 2;
  std::string logs = WaitForUpdaters(updaters);
  EXPECT_TRUE(Contains(logs, "offered to 0 %")) << logs;

  int second = 0;
  auto serve = [&](const std::string& text) {
    std::ofstream(ReleasePath(), std::ios::binary | std::ios::trunc) << text;
    fs::last_write_time(ReleasePath(),
                        fs::file_time_type::clock::now() + std::chrono::seconds(++second));
  };
  std::string error;
  RsaKeyPtr other = GenerateSigningKey(2048, &error);
  ASSERT_TRUE(other) << error;
  RsaKeyPtr key = ReadPrivateKeyFile(work_ + "/app.key", &error);
  ASSERT_TRUE(key) << error;
  update::Release genuine;
  ASSERT_TRUE(update::ReadRelease({reinterpret_cast<const uint8_t*>(halted.data()), halted.size()},
                                  key.get(), genuine, error))
      << error;
  auto forgedPulled = [&]() {
    update::Release r = genuine;
    r.serial += 10;
    r.rollout.pulled = {1};
    fs::create_directories(work_ + "/forged");
    EXPECT_TRUE(packager::WriteSiteRelease(r, work_ + "/forged", *other, error)) << error;
    return Slurp(work_ + "/forged/Quvelta-Hello-release.txt");
  };
  std::string edited = halted;
  edited.insert(edited.find("signature "), "pulled 1\n");

  struct Row {
    const char* attack;
    std::function<void()> serve;
    const char* refusal;
  };
  const Row rows[] = {
      {"a replayed release of a higher share", [&] { serve(fifty); },
       "the highest seen here (an older release served again)"},
      {"a pulled mark signed with another key", [&] { serve(forgedPulled()); },
       "the release file's signature is not valid for the key"},
      {"a pulled mark written into the signed file", [&] { serve(edited); },
       "the release file's signature is not valid for the key"},
      {"a bucket planted by another user",
       [&] {
         serve(halted);
         Rollout({"--share", "50"});
         PlantBucket(true, 50, 2);
         ASSERT_EQ(
             chown((Master() + "/" + update::kBucketFile).c_str(), 65534, static_cast<gid_t>(-1)),
             0);
       },
       "Refusing QVBucket: it belongs to user 65534"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.attack);
    if (std::string(row.attack).find("another user") != std::string::npos && geteuid() != 0) {
      continue;
    }
    row.serve();
    StartRuns("1");
    std::string before = Logs();
    logs = WaitForUpdaters(++updaters).substr(before.rfind("[Update] Updater for"));
    EXPECT_TRUE(Contains(logs, row.refusal)) << logs;
    EXPECT_FALSE(Installed("2")) << logs;
    EXPECT_FALSE(fs::exists(Master() + "/QVSetAside"));
  }

  // Served and planted as the publisher and this machine made them, the
  // same share installs.
  fs::remove(Master() + "/" + update::kBucketFile);
  PlantBucket(true, 50, 2);
  StartRuns("1");
  logs = WaitForUpdaters(++updaters);
  EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 2")) << logs;
  StartRuns("2");
}

}  // namespace
}  // namespace qv::wrappertest
