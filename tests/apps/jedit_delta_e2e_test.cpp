// jEdit updated through deltas: Debian's jEdit published as version 1, and
// versions 2 and 3 each with one class of jedit.jar changed (the jar rebuilt
// as jEdit's build makes it, entries stored), served by nginx. A bundle of
// version 1 installs it; at each later start its updater fetches only the
// delta from the installed version, builds the new version from it, and the
// next start shows jEdit's window from that version. Each version folder
// holds what a clean install of that version holds (files, modes, bytes:
// the signed archive extracted as an install extracts it), and the bytes
// fetched are recorded beside the full archives'.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "common/fs.h"
#include "tests/apps/app_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/update/folder_snapshot.h"
#include "tests/wrapper/app_project_fixture.h"

namespace qv::apptest {
namespace {

namespace fs = std::filesystem;
using wrappertest::MasterFolderOf;
using wrappertest::Packager;
using wrappertest::RunOptions;
using wrappertest::Snapshot;

constexpr char kShare[] = "/usr/share/jedit";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class JEditDeltaTest : public AppTest {
 protected:
  void Must(const std::string& program, const std::vector<std::string>& args) {
    RunOptions options;
    options.cwd = work_;
    options.timeoutSeconds = 300;
    wrappertest::RunResult r = wrappertest::RunProgram(program, args, options);
    ASSERT_EQ(r.status, 0) << program << "\n" << r.out << r.err;
  }

  // jedit.jar of `version` in the input folder: the jar's entries unpacked
  // once, a byte of one string constant changed in a class for each version
  // above 1, and the jar made again with its entries stored.
  void MakeJar(int version) {
    const std::string unpacked = work_ + "/jedit-classes";
    if (!fs::exists(unpacked)) {
      fs::create_directories(unpacked);
      RunOptions options;
      options.cwd = unpacked;
      ASSERT_EQ(wrappertest::RunProgram("/usr/bin/unzip",
                                        {"-q", std::string(kShare) + "/jedit.jar"}, options)
                    .status,
                0);
    }
    // Classes a start does not load, each with "jEdit" in a message: the
    // help's contents loader and the plugin manager.
    const char* classes[] = {"", "", "org/gjt/sp/jedit/help/HelpTOCLoader.class",
                             "org/gjt/sp/jedit/pluginmgr/PluginManager.class"};
    if (version >= 2) {
      std::string path = unpacked + "/" + classes[version];
      std::string bytes = Slurp(path);
      size_t at = bytes.find(" jEdit");
      ASSERT_NE(at, std::string::npos) << path;
      ++at;
      bytes[at] = 'J';
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    fs::remove(Input() + "/jedit.jar");
    Must(wrappertest::JdkTool("jar"),
         {"--create", "--no-compress", "--file", Input() + "/jedit.jar", "--manifest",
          unpacked + "/META-INF/MANIFEST.MF", "-C", unpacked, "."});
  }

  void Publish(int version) {
    MakeJar(version);
    if (HasFatalFailure()) return;
    Must(Packager(),
         {"publish", "--input", "input", "--main-jar", "jedit.jar", "--app-name", "jEdit",
          "--app-version", std::to_string(version), "--key", "app.key", "--out", "site",
          "--java-option", "-Xmx256m", "--runtime-cache", work_ + "/runtime-cache", "--quiet"});
  }

  std::string UpdaterLog() { return Slurp(MasterFolderOf("jEdit") + "/logs/Updater.log"); }

  // Waits until `count` updaters have ended; their log.
  std::string WaitForUpdaters(size_t count) {
    for (int i = 0; i < 1800; ++i) {
      std::string logs = UpdaterLog();
      size_t done = 0;
      for (size_t at = logs.find("Updater done"); at != std::string::npos;
           at = logs.find("Updater done", at + 1)) {
        ++done;
      }
      if (done >= count) return logs;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the updater did not end:\n" << UpdaterLog();
    return UpdaterLog();
  }

  // A start that must show jEdit's window, from the version folder of
  // `version`.
  void StartShows(const AppRecipe& app, int version) {
    Start s = StartOnce(app, "start-" + std::to_string(version));
    EXPECT_TRUE(s.windowSeen) << s.result.out << s.result.err;
    EXPECT_TRUE(s.errorTitles.empty());
    if (!s.properties.empty()) {
      EXPECT_EQ(Property(s, "java.class.path"), MasterFolderOf("jEdit") + "/Quvelta-jEdit-" +
                                                    std::to_string(version) +
                                                    "-complete/jedit.jar");
    }
  }
};

TEST_F(JEditDeltaTest, VersionsOneToThreeArriveAsDeltasAndStart) {
  ASSERT_TRUE(wrappertest::Exists(std::string(kShare) + "/jedit.jar")) << "apt-get install jedit";
  for (const char* part : {"modes", "keymaps", "macros", "properties", "startup", "doc"}) {
    Copy(std::string(kShare) + "/" + part, Input() + "/" + part);
  }
  std::ofstream(work_ + "/notes.txt") << "jEdit opens what it is given\n";
  fs::create_directories(work_ + "/site");
  fs::create_directories(work_ + "/nginx");
  testsupport::NginxServer nginx(work_ + "/site", work_ + "/nginx");
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  Publish(1);
  if (HasFatalFailure()) return;

  AppRecipe app;
  app.name = "jEdit";
  app.mainJar = "jedit.jar";
  app.mainClass = "org.gjt.sp.jedit.jEdit";
  app.javaOptions = {"-Xmx256m"};
  app.userArgs = {work_ + "/notes.txt"};
  app.windowTitle = "^jEdit - notes\\.txt";
  app.wrapArgs = {"--update-url", nginx.Url(""), "--skip-system-jre"};
  ASSERT_GT(Wrap(app), 0);
  StartShows(app, 1);
  WaitForUpdaters(1);

  for (int version : {2, 3}) {
    SCOPED_TRACE("version " + std::to_string(version));
    Publish(version);
    if (HasFatalFailure()) return;
    StartShows(app, version - 1);
    std::string logs = WaitForUpdaters(static_cast<size_t>(2 * version - 2));
    std::string v = std::to_string(version);
    EXPECT_TRUE(wrappertest::Contains(
        logs, "[Update] Installed application jEdit " + v + " from its delta"))
        << logs;
    std::smatch bytes;
    std::regex line("Taking the delta of application jEdit " + v +
                    " from version \\d+ \\((\\d+) bytes, the full archive (\\d+)\\)");
    ASSERT_TRUE(std::regex_search(logs, bytes, line)) << logs;
    Figure("delta_" + v + "_bytes", bytes[1].str() + " (the full archive " + bytes[2].str() + ")");
    EXPECT_LT(std::stoll(bytes[1].str()) * 100, std::stoll(bytes[2].str()));

    // A clean install's folder: the signed archive extracted, with the
    // modes an install gives.
    std::string clean = work_ + "/clean-" + v;
    Must(Packager(),
         {"extract", "--public", "app.pub", "site/Quvelta-jEdit-" + v + "-archive.p2.l2", clean});
    ChModTreeExec(clean);
    EXPECT_EQ(Snapshot(MasterFolderOf("jEdit") + "/Quvelta-jEdit-" + v + "-complete"),
              Snapshot(clean));
    StartShows(app, version);
    WaitForUpdaters(static_cast<size_t>(2 * version - 1));
  }
}

}  // namespace
}  // namespace qv::apptest
