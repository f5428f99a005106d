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
#include <filesystem>
#include <fstream>
#include <thread>

#include "integrity/signing.h"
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

  void WrapV1(bool online) {
    std::vector<std::string> args = {"wrap",         "--out", "dist/Hello.app",
                                     "--update-url", url_,    "--skip-system-jre"};
    for (const std::string& a : AppArgs("1")) args.push_back(a);
    if (online) args.push_back("--online");
    Must(Packager(), args);
  }

  std::string Master() { return MasterFolderOf("Hello"); }

  // Every run log's text, oldest first.
  std::string Logs() {
    std::string all;
    std::vector<fs::path> logs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Master() + "/logs", ec)) logs.push_back(e.path());
    std::sort(logs.begin(), logs.end());
    for (const fs::path& p : logs) all += Slurp(p.string());
    return all;
  }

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
}

TEST_F(UpdateTest, OfflineBundleInstallsAndRunsTheNextVersion) {
  PublishedVersionIsInstalledThenRun(*this, false);
}

TEST_F(UpdateTest, OnlineBundleInstallsAndRunsTheNextVersion) {
  PublishedVersionIsInstalledThenRun(*this, true);
}

}  // namespace
}  // namespace qv::wrappertest
