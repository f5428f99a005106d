// Updates for real: a site made by "packager publish" and served by nginx,
// bundles made by "packager wrap --update-url", started in the sandbox.
// Version 1 installs; after a publish of version 2 a start installs it in
// the background while version 1 runs, and a later start runs version 2,
// for an offline and an online bundle. Then release files and archives an
// attacker could serve, each refused with the installed version still
// starting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "integrity/signing.h"
#include "packager/site_release.h"
#include "tests/support/nginx_server.h"
#include "tests/wrapper/wrapper_fixture.h"
#include "update/release_file.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

std::string Packager() {
  return std::string(getenv("QV_BUILD_DIR")) + "/packager/packager";
}

std::string JdkTool(const char* name) {
  return "/usr/lib/jvm/java-17-openjdk-amd64/bin/" + std::string(name);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr char kHello[] = R"(public class Hello {
  public static void main(String[] args) {
    for (String a : args) System.out.println("running=" + a);
  }
}
)";

class UpdateTest : public WrapperTest {
 public:
  void SetUp() override {
    WrapperTest::SetUp();
    if (IsSkipped()) return;
    work_ = dir_.path();
    std::ofstream(work_ + "/Hello.java") << kHello;
    Must(JdkTool("javac"), {"-d", "classes", "Hello.java"});
    fs::create_directories(work_ + "/libs");
    Must(JdkTool("jar"),
         {"--create", "--file", "libs/hello.jar", "--main-class", "Hello", "-C", "classes", "."});
    Must(Packager(), {"keygen", "--private", "app.key", "--public", "app.pub", "--bits", "2048"});
    fs::create_directories(work_ + "/site");
    fs::create_directories(work_ + "/nginx");
    nginx_ = std::make_unique<testsupport::NginxServer>(work_ + "/site", work_ + "/nginx");
    ASSERT_TRUE(nginx_->Start()) << nginx_->error();
    url_ = nginx_->Url("");
  }

  RunResult Run(const std::string& program, const std::vector<std::string>& args) {
    RunOptions options;
    options.cwd = work_;
    options.timeoutSeconds = 240;
    return RunProgram(program, args, options);
  }

  void Must(const std::string& program, const std::vector<std::string>& args) {
    RunResult r = Run(program, args);
    ASSERT_EQ(r.status, 0) << program << "\n" << r.out << r.err;
  }

  std::vector<std::string> AppArgs(const std::string& version) {
    return {"--input",     "libs",        "--main-jar",      "hello.jar",      "--app-name",
            "Hello",       "--key",       "app.key",         "--app-version",  version,
            "--arguments", "v" + version, "--runtime-cache", work_ + "/cache", "--preset",
            "0",           "--quiet"};
  }

  void Publish(const std::string& version) {
    std::vector<std::string> args = {"publish", "--out", "site"};
    for (const std::string& a : AppArgs(version)) args.push_back(a);
    Must(Packager(), args);
  }

  void WrapV1(bool online, const std::string& url = "") {
    std::vector<std::string> args = {"wrap",
                                     "--out",
                                     "dist/Hello.app",
                                     "--update-url",
                                     url.empty() ? url_ : url,
                                     "--skip-system-jre"};
    for (const std::string& a : AppArgs("1")) args.push_back(a);
    if (online) args.push_back("--online");
    Must(Packager(), args);
  }

  std::string Master() { return MasterFolderOf("Hello"); }

  // What the updaters logged, oldest first.
  std::string Logs() { return Slurp(Master() + "/logs/Updater.log"); }

  // Waits until `count` updaters have ended; their lines.
  std::string WaitForUpdaters(size_t count) {
    for (int i = 0; i < 600; ++i) {
      std::string logs = Logs();
      size_t n = 0;
      for (size_t at = logs.find("[Update] Updater done"); at != std::string::npos;
           at = logs.find("[Update] Updater done", at + 1)) {
        ++n;
      }
      if (n >= count) return logs;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the updater did not end:\n" << Logs();
    return Logs();
  }

  // One start of the bundle; its output must show `version` running.
  void StartRuns(const std::string& version) {
    RunResult r = Run(work_ + "/dist/Hello.app/Contents/MacOS/Hello", {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "running=v" + version + "\n")) << r.out;
  }

  std::string work_;
  std::string url_;
  std::unique_ptr<testsupport::NginxServer> nginx_;
};

void PublishedVersionIsInstalledThenRun(UpdateTest& t, bool online) {
  t.Publish("1");
  t.WrapV1(online);
  t.StartRuns("1");
  std::string logs = t.WaitForUpdaters(1);
  EXPECT_TRUE(Contains(logs, "not above 1, the installed one")) << logs;

  t.Publish("2");
  t.StartRuns("1");  // the check never holds up the installed version
  logs = t.WaitForUpdaters(2);
  EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 2")) << logs;
  EXPECT_TRUE(fs::is_directory(t.Master() + "/Quvelta-Hello-2-complete"));
  t.StartRuns("2");
  logs = t.WaitForUpdaters(3);
  // Unchanged since the last check: one small conditional answer.
  EXPECT_TRUE(Contains(logs, "The release file is unchanged")) << logs;

  // Version 3: the newest two stay, version 1 goes.
  t.Publish("3");
  t.StartRuns("2");
  logs = t.WaitForUpdaters(4);
  EXPECT_TRUE(Contains(logs, "Removed the old version")) << logs;
  EXPECT_FALSE(fs::exists(t.Master() + "/Quvelta-Hello-1-complete"));
  EXPECT_TRUE(fs::is_directory(t.Master() + "/Quvelta-Hello-2-complete"));
  t.StartRuns("3");
}

TEST_F(UpdateTest, OfflineBundleInstallsAndRunsTheNextVersion) {
  PublishedVersionIsInstalledThenRun(*this, false);
}

TEST_F(UpdateTest, OnlineBundleInstallsAndRunsTheNextVersion) {
  PublishedVersionIsInstalledThenRun(*this, true);
}

// Each row serves something an attacker could (the test signs release files
// with the application's key where only the archive is hostile, and leaves
// them unsigned or old where the release file itself is); each is refused
// with a line that says why, version 1 still starts, and no version 2 is
// installed.
TEST_F(UpdateTest, AttacksAreRefusedAndTheInstalledVersionStillStarts) {
  Publish("1");
  WrapV1(false);
  StartRuns("1");
  WaitForUpdaters(1);
  const std::string release = work_ + "/site/Quvelta-Hello-release.txt";
  const std::string v1Release = Slurp(release);
  const std::string v1Archive = Slurp(work_ + "/site/Quvelta-Hello-1-archive.p2.l2");
  Publish("2");
  const std::string v2Release = Slurp(release);
  const std::string v2ArchivePath = work_ + "/site/Quvelta-Hello-2-archive.p2.l2";
  const std::string v2Archive = Slurp(v2ArchivePath);
  std::string error;
  RsaKeyPtr key = ReadPrivateKeyFile(work_ + "/app.key", &error);
  ASSERT_TRUE(key) << error;
  update::Release good;
  ASSERT_TRUE(
      update::ReadRelease({reinterpret_cast<const uint8_t*>(v2Release.data()), v2Release.size()},
                          key.get(), good, error))
      << error;
  // nginx's validators are the file's size and modification second: each
  // served file gets a second of its own, so a change is never answered 304.
  int second = 0;
  auto touch = [&](const std::string& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++second));
  };
  auto signedWith = [&](void (*change)(update::Release&)) {
    update::Release r = good;
    change(r);
    std::string why;
    EXPECT_TRUE(packager::WriteSiteRelease(r, work_ + "/site", *key, why)) << why;
    touch(release);
  };
  auto write = [&](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    touch(path);
  };

  struct Row {
    const char* attack;
    std::function<void()> serve;
    const char* refusal;
  };
  const Row rows[] = {
      {"an earlier release's archive under the new archive's name",
       [&] {
         write(release, v2Release);
         write(v2ArchivePath, v1Archive);
       },
       "Refusing application Hello 2: "},
      {"a wrong length",
       [&] {
         write(v2ArchivePath, v2Archive);
         signedWith([](update::Release& r) { r.entries[0].length += 1; });
       },
       "bytes, not the"},
      {"a wrong digest",
       [&] { signedWith([](update::Release& r) { r.entries[0].digest[0] ^= 1; }); },
       "its digest is not the one the release file names"},
      {"an archive longer than named (one that never ends is cut there)",
       [&] { write(v2ArchivePath, v2Archive + std::string(1 << 20, 'x')); }, "longer than the"},
      {"the application's archive served as the component",
       [&] {
         write(v2ArchivePath, v2Archive);
         signedWith([](update::Release& r) {
           r.entries[1].version = 9;
           r.entries[1].file = r.entries[0].file;
           r.entries[0].version = 1;
         });
       },
       "Refusing component Quvelta 9: the archive has"},
      {"a release file signed with another key",
       [&] {
         std::string tampered = v2Release;
         tampered.replace(tampered.find("application 2"), 13, "application 3");
         write(release, tampered);
       },
       "signature is not valid"},
      {"a lower application version",
       [&] { signedWith([](update::Release& r) { r.entries[0].version = 1; }); },
       "not above 1, the installed one"},
      {"an expired release file",
       [&] { signedWith([](update::Release& r) { r.expires = time(nullptr) - 60; }); }, "expired"},
      {"an older release file (a lower serial)", [&] { write(release, v1Release); },
       "the highest seen here"},
  };
  size_t updaters = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.attack);
    row.serve();
    size_t before = Logs().size();
    StartRuns("1");
    std::string logs = WaitForUpdaters(++updaters).substr(before);
    EXPECT_TRUE(Contains(logs, row.refusal)) << logs;
    EXPECT_FALSE(fs::exists(Master() + "/Quvelta-Hello-2-complete"));
  }
}

// Two starts at once after a publish: each starts an updater, the install
// lock lets one install version 2 and the other finds it there; one whole
// version 2 and no temporary folder remain.
TEST_F(UpdateTest, TwoStartsDuringAnUpdateLeaveOneWholeVersion) {
  Publish("1");
  WrapV1(false);
  StartRuns("1");
  WaitForUpdaters(1);
  Publish("2");
  std::thread other([this] { StartRuns("1"); });
  StartRuns("1");
  other.join();
  std::string logs = WaitForUpdaters(3);
  size_t installs = 0;
  for (size_t at = logs.find("[Update] Installed application Hello 2"); at != std::string::npos;
       at = logs.find("[Update] Installed application Hello 2", at + 1)) {
    ++installs;
  }
  EXPECT_EQ(installs, 1u) << logs;
  for (const auto& e : fs::directory_iterator(Master())) {
    EXPECT_EQ(e.path().filename().string().rfind("QuveltaTemp-", 0), std::string::npos) << e.path();
  }
  StartRuns("2");
}

// An https server whose certificate nothing vouches for is never trusted:
// the check fails and version 1 goes on starting.
TEST_F(UpdateTest, SelfSignedHttpsServerIsRefused) {
  Publish("1");
  Publish("2");
  ASSERT_TRUE(testsupport::MakeSelfSignedCertificate(work_ + "/cert.pem", work_ + "/key.pem"));
  fs::create_directories(work_ + "/nginx-tls");
  testsupport::NginxServer tls(work_ + "/site", work_ + "/nginx-tls", work_ + "/cert.pem",
                               work_ + "/key.pem");
  ASSERT_TRUE(tls.Start()) << tls.error();
  ASSERT_EQ(tls.Url("").rfind("https://", 0), 0u);
  WrapV1(false, tls.Url(""));
  StartRuns("1");
  std::string logs = WaitForUpdaters(1);
  EXPECT_TRUE(Contains(logs, "[Update] No release file: ")) << logs;
  EXPECT_TRUE(Contains(logs, "certificate")) << logs;
  StartRuns("1");
  WaitForUpdaters(2);
  EXPECT_FALSE(fs::exists(Master() + "/Quvelta-Hello-2-complete"));
}

}  // namespace
}  // namespace qv::wrappertest
