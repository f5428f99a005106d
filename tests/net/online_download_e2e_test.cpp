// Online installs over networks that break: the wrapper fetching its runtime
// from the fault server on loopback through cuts, error answers, stalls, a
// server that ignores ranges and a file replaced meanwhile, each ending in a
// whole, verified install within one run; and a run killed halfway whose
// successor asks for the rest only; and installs through a real proxy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "integrity/signing.h"
#include "packager/site/site_release.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/tinyproxy_server.h"
#include "tests/wrapper/wrapper_fixture.h"
#include "update/release_file.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;
using testsupport::FaultServer;
using testsupport::FaultSteps;

constexpr const char* kVersionPath = "/Quvelta-Mac64JRE-version.txt";
constexpr const char* kArchivePath = "/Quvelta-Mac64JRE-125-archive.p2.l2";
constexpr const char* kPartial = "/QuveltaDownloads/Quvelta-Mac64JRE-125-archive.p2.l2.part";
const std::string kTag = "\"r1\"";
// Every download time a tenth: a stall fails its try after 1 s.
constexpr const char* kFastTimes = "QV_DOWNLOAD_TIME_SCALE=0.1";

class OnlineDownloadTest : public WrapperTest {
 protected:
  void SetUp() override {
    WrapperTest::SetUp();
    if (IsSkipped()) return;
    archive_ = ReadFile(SharedInputs().runtimeArchive);
    ASSERT_GT(archive_.size(), 100000u);
  }

  WrapperRecipe Online(const std::string& updateUrl) {
    WrapperRecipe recipe;
    recipe.appVersion = "";
    recipe.jreVersion = "";
    recipe.skipSystemJre = "1";
    recipe.updateUrl = updateUrl;
    recipe.testBuild = true;  // reads kFastTimes
    return recipe;
  }

  size_t At(int percent) const { return archive_.size() * static_cast<size_t>(percent) / 100; }
  std::string From(int percent) const { return "bytes=" + std::to_string(At(percent)) + "-"; }

  bool RuntimeInstalled() const {
    return Exists(master_ + "/Quvelta-Mac64JRE-125-complete/bin/java") &&
           Exists(master_ + "/Quvelta-Mac64JRE-125-complete.plugin");
  }

  std::string archive_;
};

std::string Tail(const std::string& text) {
  return text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
}

TEST_F(OnlineDownloadTest, BrokenTransfersStillInstallInOneRun) {
  // The same runtime compressed otherwise: another file under another
  // validator, signed as well.
  std::string other = ReadFile(
      MakeArchive(SharedInputs().dir + "/runtime", dir_ / "other.p2.l2", Signing::kSharedKey, 1));
  ASSERT_NE(other, archive_);
  struct Case {
    const char* name;
    FaultSteps steps;
    std::vector<std::string> ranges;  // of each archive request
    bool changed = false;             // the file changed: no bound on bytes
  } cases[] = {
      {"cut at 30 %",
       {FaultServer::CutAt(archive_, At(30), kTag), FaultServer::Whole(archive_, kTag)},
       {"", From(30)}},
      {"cut at 60 %",
       {FaultServer::CutAt(archive_, At(60), kTag), FaultServer::Whole(archive_, kTag)},
       {"", From(60)}},
      {"cut at 90 %",
       {FaultServer::CutAt(archive_, At(90), kTag), FaultServer::Whole(archive_, kTag)},
       {"", From(90)}},
      {"cuts at 30, 60 and 90 % in a row",
       {FaultServer::CutAt(archive_, At(30), kTag), FaultServer::CutAt(archive_, At(60), kTag),
        FaultServer::CutAt(archive_, At(90), kTag), FaultServer::Whole(archive_, kTag)},
       {"", From(30), From(60), From(90)}},
      {"503, then the archive",
       {FaultServer::Status(503), FaultServer::Whole(archive_, kTag)},
       {"", ""}},
      // The whole file again, of which the bytes the stream has are skipped:
      // the cut is early, since everything before it is sent twice.
      {"a server that ignores Range",
       {FaultServer::CutAt(archive_, At(10), kTag, false),
        FaultServer::Whole(archive_, kTag, false)},
       {"", From(10)}},
      // If-Range names the first file: the new one comes whole, and the
      // extraction starts over from its first byte.
      {"the archive replaced between two requests",
       {FaultServer::CutAt(archive_, At(50), kTag), FaultServer::Whole(other, "\"r2\"")},
       {"", From(50), ""},
       true},
      {"a stall past the idle timeout, then the rest",
       {FaultServer::StallAt(archive_, At(40), kTag), FaultServer::Whole(archive_, kTag)},
       {"", From(40)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLibrary();
    FaultServer server;
    server.Serve(kVersionPath, "125\n");
    server.Steps(kArchivePath, c.steps);
    ASSERT_TRUE(server.Start());
    Bundle b = Make(Online(server.Url("/")));
    RunOptions options;
    options.env = {kFastTimes};
    RunResult r = RunWrapper(b, {}, options);
    EXPECT_EQ(r.status, 0) << Tail(r.out);
    EXPECT_TRUE(RuntimeInstalled());
    EXPECT_FALSE(Exists(master_ + "/QuveltaDownloads"));
    std::vector<FaultServer::Request> requests = server.Requests(kArchivePath);
    ASSERT_EQ(requests.size(), c.ranges.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].range, c.ranges[i]) << "request " << i;
    }
    if (!c.changed) {
      EXPECT_LE(server.BodyBytesSent(kArchivePath), archive_.size() * 115 / 100);
    }
    ASSERT_TRUE(WaitForReport(b.report));
  }
}

// The shipped programs read no test knob: the name of the one that shortens
// download times is found in the wrapper built for tests, and in neither the
// shipped wrapper nor the launcher.
TEST(TestKnobs, OnlyTheTestBuildOfTheWrapperHasThem) {
  const std::string knob = "QV_DOWNLOAD_TIME_SCALE";
  const std::string launcher = std::string(getenv("QV_BUILD_DIR")) + "/launcher/launcher";
  for (const std::string& program : {BuiltWrapper(), launcher}) {
    SCOPED_TRACE(program);
    std::string bytes = ReadFile(program);
    ASSERT_GT(bytes.size(), 100000u);
    EXPECT_EQ(bytes.find(knob), std::string::npos);
  }
  EXPECT_NE(ReadFile(TestBuildWrapper()).find(knob), std::string::npos);
}

// Killed at half the archive, the first run leaves what it took, owner-only
// and not installed; the second asks for the rest only and installs.
TEST_F(OnlineDownloadTest, AKilledRunIsResumedByTheNext) {
  FaultServer server;
  server.Serve(kVersionPath, "125\n");
  server.Steps(kArchivePath,
               {FaultServer::StallAt(archive_, At(50), kTag), FaultServer::Whole(archive_, kTag)});
  ASSERT_TRUE(server.Start());
  Bundle b = Make(Online(server.Url("/")));
  RunOptions killHalfway;
  killHalfway.whileRunning = [&](pid_t pid, const std::string&, const std::string&) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st {};
    while (std::chrono::steady_clock::now() < deadline &&
           !(stat((master_ + kPartial).c_str(), &st) == 0 &&
             static_cast<size_t>(st.st_size) == At(50))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
  };
  RunResult killed = RunWrapper(b, {}, killHalfway);
  EXPECT_EQ(killed.status, -1);
  struct stat st {};
  ASSERT_EQ(stat((master_ + kPartial).c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), At(50));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((master_ + "/QuveltaDownloads").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const std::string& e : Entries(master_)) EXPECT_NE(e.rfind("Quvelta-Mac64JRE-", 0), 0u) << e;

  RunResult r = RunWrapper(b);
  ASSERT_EQ(r.status, 0) << Tail(r.out);
  EXPECT_TRUE(RuntimeInstalled());
  EXPECT_FALSE(Exists(master_ + "/QuveltaDownloads"));
  std::vector<FaultServer::Request> requests = server.Requests(kArchivePath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, From(50));
  EXPECT_EQ(requests[1].ifRange, kTag);
  EXPECT_EQ(requests[1].status, 206);
  EXPECT_EQ(requests[1].bodyBytes, archive_.size() - At(50));
  EXPECT_TRUE(Contains(
      r.log, "bytes of " + std::to_string(archive_.size()) + " were kept by an earlier run"))
      << Tail(r.log);
  ASSERT_TRUE(WaitForReport(b.report));
}

// The same on the release-file path: the kept bytes survive the run that
// checks the release file (nothing of the download is dropped on the way),
// the next run asks for the rest only, and while the archive arrives it is
// on disk once: the kept file, which becomes the checked archive itself.
TEST_F(OnlineDownloadTest, AKilledRunIsResumedOnTheReleaseFilePath) {
  const Inputs& in = SharedInputs();
  update::Release release;
  release.appName = "ProbeApp";
  release.serial = 7;
  release.expires = time(nullptr) + 3600;
  update::ReleaseEntry runtime;
  runtime.role = update::ReleaseRole::kRuntime;
  runtime.name = "Mac64JRE";
  runtime.version = 125;
  runtime.length = static_cast<int64_t>(archive_.size());
  std::optional<ArchiveDigest> digest = MixedDigestOfFile(in.runtimeArchive, nullptr);
  ASSERT_TRUE(digest);
  runtime.digest = *digest;
  runtime.file = std::string(kArchivePath).substr(1);
  update::ReleaseEntry app = runtime;
  app.role = update::ReleaseRole::kApplication;
  app.name = "ProbeApp";
  app.version = 1;
  app.file = "Quvelta-ProbeApp-1-archive.p2.l2";
  release.entries = {app, runtime};
  std::string site = dir_ / "release-site";
  fs::create_directories(site);
  std::string error;
  ASSERT_TRUE(packager::WriteSiteRelease(release, site, *in.key, error)) << error;
  const std::string releaseName = "/" + update::ReleaseFileUrlName("ProbeApp");
  FaultServer server;
  server.Serve(releaseName, ReadFile(site + releaseName));
  server.Steps(kArchivePath,
               {FaultServer::StallAt(archive_, At(50), kTag), FaultServer::Whole(archive_, kTag)});
  ASSERT_TRUE(server.Start());
  Bundle b = Make(Online(server.Url("/")));
  const std::string checked = master_ + "/QuveltaDownloads/" + runtime.file + ".checked";
  RunOptions killHalfway;
  bool twice = false;
  killHalfway.whileRunning = [&](pid_t pid, const std::string&, const std::string&) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat st {};
    while (std::chrono::steady_clock::now() < deadline &&
           !(stat((master_ + kPartial).c_str(), &st) == 0 &&
             static_cast<size_t>(st.st_size) == At(50))) {
      std::error_code ec;
      // Another file of the archive's size beside the kept one (the kept
      // file's small description is made under a scratch name first).
      for (const auto& e : fs::directory_iterator(master_ + "/QuveltaDownloads", ec)) {
        std::string name = e.path().filename();
        std::error_code sized;
        if (name != runtime.file + ".part" && fs::file_size(e.path(), sized) > 65536) twice = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
  };
  RunResult killed = RunWrapper(b, {}, killHalfway);
  EXPECT_EQ(killed.status, -1);
  EXPECT_FALSE(twice) << "the archive was written beside its kept bytes";
  EXPECT_FALSE(Exists(checked));
  struct stat st {};
  ASSERT_EQ(stat((master_ + kPartial).c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), At(50));

  RunResult r = RunWrapper(b);
  ASSERT_EQ(r.status, 0) << Tail(r.out);
  EXPECT_TRUE(RuntimeInstalled());
  EXPECT_FALSE(Exists(master_ + "/QuveltaDownloads"));
  std::vector<FaultServer::Request> requests = server.Requests(kArchivePath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, From(50));
  EXPECT_EQ(requests[1].status, 206);
  EXPECT_EQ(requests[1].bodyBytes, archive_.size() - At(50));
  EXPECT_TRUE(Contains(r.log, "as the release file names")) << Tail(r.log);
  ASSERT_TRUE(WaitForReport(b.report));
}

// The proxy variables of the environment carry the runtime's download, over
// http and over https through CONNECT, with the server's certificate
// verified as ever: the test trusts its own by binding a bundle with it
// over the system's CA bundle in its private mount namespace.
TEST_F(OnlineDownloadTest, InstallsThroughAProxy) {
  namespace fs = std::filesystem;
  const std::string root = dir_ / "www";
  fs::create_directories(root);
  ASSERT_TRUE(WriteFile(root + kVersionPath, "125\n"));
  ASSERT_TRUE(WriteFile(root + kArchivePath, archive_));
  ASSERT_TRUE(testsupport::MakeSelfSignedCertificate(dir_ / "cert.pem", dir_ / "key.pem"));
  ASSERT_TRUE(WriteFile(dir_ / "bundle.pem", ReadFile(dir_ / "cert.pem")));
  const char* systemBundle = "/etc/ssl/certs/ca-certificates.crt";
  ASSERT_EQ(mount((dir_ / "bundle.pem").c_str(), systemBundle, nullptr, MS_BIND, nullptr), 0)
      << strerror(errno);
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    ClearLibrary();
    std::string work = dir_ / (https ? "tls" : "plain");
    fs::create_directories(work);
    testsupport::NginxServer nginx(root, work, https ? dir_ / "cert.pem" : "",
                                   https ? dir_ / "key.pem" : "");
    ASSERT_TRUE(nginx.Start()) << nginx.error();
    testsupport::TinyproxyServer proxy(work);
    ASSERT_TRUE(proxy.Start()) << proxy.error();
    Bundle b = Make(Online(nginx.Url("")));
    RunOptions options;
    options.env = {std::string(https ? "https_proxy=" : "http_proxy=") + proxy.Url()};
    RunResult r = RunWrapper(b, {}, options);
    EXPECT_EQ(r.status, 0) << Tail(r.out);
    EXPECT_TRUE(RuntimeInstalled());
    std::string forwarded = proxy.Requests();
    if (https) {
      EXPECT_TRUE(Contains(forwarded, "CONNECT 127.0.0.1:" + std::to_string(nginx.port()) + " "))
          << forwarded;
    } else {
      EXPECT_TRUE(Contains(forwarded, "GET " + nginx.Url(kArchivePath + 1) + " ")) << forwarded;
    }
    ASSERT_TRUE(WaitForReport(b.report));
  }
  umount(systemBundle);
}

}  // namespace
}  // namespace qv::wrappertest
