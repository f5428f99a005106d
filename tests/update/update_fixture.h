// The fixture of the update end-to-end tests: an application of one class
// that prints its arguments, a key made for it, and a real nginx serving the
// site that "packager publish" writes; bundles are made by "packager wrap
// --update-url" and started in the sandbox.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/nginx_server.h"
#include "tests/wrapper/app_project_fixture.h"
#include "tests/wrapper/class_data_dumps.h"

namespace qv::wrappertest {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline constexpr char kHello[] = R"(public class Hello {
  public static void main(String[] args) {
    for (String a : args) System.out.println("running=" + a);
    System.out.println("home=" + System.getProperty("java.home"));
  }
}
)";

// How many updaters ended in the updaters' log `logs`.
inline size_t UpdatersDone(const std::string& logs) {
  size_t n = 0;
  for (size_t at = logs.find("[Update] Updater done"); at != std::string::npos;
       at = logs.find("[Update] Updater done", at + 1)) {
    ++n;
  }
  return n;
}

// Puts `folder` on a tmpfs of its own that holds what it holds now and
// `spare` bytes more, for this process and the programs it starts.
inline void OnASmallDisk(const std::string& folder, const std::string& aside, uintmax_t spare) {
  namespace fs = std::filesystem;
  constexpr auto kCopy = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  fs::copy(folder, aside, kCopy);
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  // Owner-only writable, as a master folder must be.
  ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1g,mode=0755"), 0) << strerror(errno);
  fs::copy(aside, folder, kCopy);
  struct statvfs st {};
  ASSERT_EQ(statvfs(folder.c_str(), &st), 0);
  uintmax_t used = (st.f_blocks - st.f_bfree) * st.f_frsize;
  std::string size = "size=" + std::to_string((used + spare) / 1024) + "k,mode=0755";
  ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT, size.c_str()), 0)
      << strerror(errno);
}

class UpdateTest : public AppProjectTest {
 public:
  void SetUp() override {
    AppProjectTest::SetUp();
    if (IsSkipped()) return;
    MakeProject("Hello.java", kHello, "Hello");
    std::filesystem::create_directories(work_ + "/site");
    std::filesystem::create_directories(work_ + "/nginx");
    nginx_ = std::make_unique<testsupport::NginxServer>(work_ + "/site", work_ + "/nginx");
    ASSERT_TRUE(nginx_->Start()) << nginx_->error();
    url_ = nginx_->Url("");
  }

  std::vector<std::string> AppArgs(const std::string& version) {
    return {"--input",     "libs",        "--main-jar",      "hello.jar",      "--app-name",
            "Hello",       "--key",       "app.key",         "--app-version",  version,
            "--arguments", "v" + version, "--runtime-cache", work_ + "/cache", "--preset",
            "0",           "--quiet"};
  }

  void Publish(const std::string& version, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"publish", "--out", "site"};
    for (const std::string& a : AppArgs(version)) args.push_back(a);
    args.insert(args.end(), extra.begin(), extra.end());
    Must(Packager(), args);
  }

  void WrapV1(bool online, const std::string& url = "", const std::string& out = "dist/Hello.app",
              const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {
        "wrap", "--out", out, "--update-url", url.empty() ? url_ : url, "--skip-system-jre"};
    for (const std::string& a : AppArgs("1")) args.push_back(a);
    if (online) args.push_back("--online");
    for (const std::string& a : more) args.push_back(a);
    Must(Packager(), args);
  }

  std::string Master() { return MasterFolderOf("Hello"); }

  // The names in the master folder that start with `prefix`, sorted.
  std::vector<std::string> MasterEntries(const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Master())) {
      std::string name = e.path().filename();
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // What the updaters logged, oldest first.
  std::string Logs() { return Slurp(Master() + "/logs/Updater.log"); }

  // Waits until `count` updaters have ended; their lines. An updater ends
  // within seconds; the bound is for a machine loaded with other tests
  // (each updater flushes what it installs to disk).
  std::string WaitForUpdaters(size_t count) {
    for (int i = 0; i < 1800; ++i) {
      std::string logs = Logs();
      if (UpdatersDone(logs) >= count) return logs;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the updater did not end:\n" << Logs();
    return Logs();
  }

  // One start of `bundle`; its output must show `version` running.
  RunResult StartRuns(const std::string& version, const std::string& bundle = "dist/Hello.app") {
    RunResult r = Run(work_ + "/" + bundle + "/Contents/MacOS/Hello", {});
    // A dump of class data the start left running holds its version folder
    // in use, and an update keeps such a folder.
    WaitForClassDataDumps(Master());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "running=v" + version + "\n")) << r.out;
    return r;
  }

  std::string url_;
  std::unique_ptr<testsupport::NginxServer> nginx_;
};

}  // namespace qv::wrappertest
