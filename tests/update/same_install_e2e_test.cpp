// The wrapper and the updater install through the same installation, over
// one table of cases: each case is installed once by a bundle's own start
// (the wrapper's install from its tail) and once by the updater of a bundle
// of version 1 (from the update site), each then started once, and both
// must leave the same folders (their files, modes, bytes and links) and
// nothing else behind (no temporary folder, no download):
//   - version 2 of the application, as a first install and as an update;
//   - a runtime and a component beside it;
//   - an install that fails in the middle (the disk fills while version 2
//     is extracted): no version 2, and what was installed stays.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/update/update_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

// Every entry below `folder`: its mode, a file's bytes, a link's target.
// Left out is what a start writes, not an install: each start's
// launch-properties file, and the runtime's version file a start saves
// when it asks the update server for the runtime.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    std::string name = e.path().filename();
    if (name.rfind("QVLaunchProperties-", 0) == 0 || name == "Quvelta-Mac64JRE-version.txt") {
      continue;
    }
    struct stat st {};
    lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) what += ":" + Slurp(e.path());
    if (S_ISLNK(st.st_mode)) what += "->" + fs::read_symlink(e.path()).string();
    entries[fs::relative(e.path(), folder)] = what;
  }
  return entries;
}

using Trees = std::map<std::string, std::map<std::string, std::string>>;

// The entries in which the trees differ, one line each with how each side
// has it (the mode, and whether the bytes or the link's target differ);
// "" when they are the same.
std::string Differences(const Trees& wrapper, const Trees& updater) {
  std::string lines;
  auto mode = [](const std::string& what) { return what.substr(0, what.find_first_of(":-")); };
  std::map<std::string, std::pair<std::string, std::string>> entries;
  for (const auto& [tree, entriesOf] : wrapper) {
    entries[tree].first = "there";
    for (const auto& [name, what] : entriesOf) entries[tree + "/" + name].first = what;
  }
  for (const auto& [tree, entriesOf] : updater) {
    entries[tree].second = "there";
    for (const auto& [name, what] : entriesOf) entries[tree + "/" + name].second = what;
  }
  for (const auto& [name, both] : entries) {
    if (both.first == both.second) continue;
    lines += name + ": the wrapper's " + (both.first.empty() ? "missing" : mode(both.first)) +
             ", the updater's " + (both.second.empty() ? "missing" : mode(both.second)) +
             (mode(both.first) == mode(both.second) ? " (other content)" : "") + "\n";
  }
  return lines;
}

class SameInstallTest : public UpdateTest {
 protected:
  // Version 1 of the application as its own bundle installs it, and its
  // first updater done.
  void InstallV1() {
    Publish("1");
    WrapV1(false);
    StartRuns("1");
    WaitForUpdaters(1);
  }

  // A bundle of version 2, with `extra` wrap options.
  void WrapV2(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"wrap",         "--out", "dist/Hello2.app",
                                     "--update-url", url_,    "--skip-system-jre"};
    for (const std::string& a : AppArgs("2")) args.push_back(a);
    args.insert(args.end(), extra.begin(), extra.end());
    Must(Packager(), args);
  }

  // Version 2 with 32 MB of zeros beside it: a few kilobytes to download,
  // more than the small disk of FillsTheDisk holds once extracted.
  void MakeV2Large() {
    std::ofstream(work_ + "/libs/data.bin", std::ios::binary) << std::string(32u << 20, '\0');
  }

  // Puts the master folder on a small disk of its own with room to spare
  // for a download but not for what version 2 extracts to.
  void FillsTheDisk() {
    small_ = Master();
    OnASmallDisk(Master(), work_ + "/installed-" + std::to_string(++disks_), 8u << 20);
  }

  void TearDown() override {
    LeaveTheSmallDisk();
    UpdateTest::TearDown();
  }

  void LeaveTheSmallDisk() {
    if (!small_.empty()) umount2(small_.c_str(), MNT_DETACH);
    small_.clear();
  }

  std::string small_;
  int disks_ = 0;
};

TEST_F(SameInstallTest, TheWrapperAndTheUpdaterLeaveTheSameFolders) {
  const std::string app2 = "Quvelta-Hello-2-complete";
  const std::string jre18 = "Quvelta-Mac64JRE-18-complete";
  const std::vector<std::string> newer = {"--runtime-version", "18", "--component-version", "2"};
  struct Case {
    const char* name;
    std::function<void()> byWrapper;
    std::function<void()> byUpdater;
    // The master folder's entries whose trees must be the same; none: the
    // names of its version folders must be.
    std::vector<std::string> trees;
  };
  const Case cases[] = {
      {"version 2 of the application",
       [&] {
         Publish("2");
         WrapV2();
         StartRuns("2", "dist/Hello2.app");
         WaitForUpdaters(1);
       },
       [&] {
         InstallV1();
         Publish("2");
         StartRuns("1");
         std::string logs = WaitForUpdaters(2);
         EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 2")) << logs;
         StartRuns("2");
         WaitForUpdaters(3);
       },
       {app2}},
      {"a runtime and a component beside version 2",
       [&] {
         Publish("2", newer);
         WrapV2(newer);
         StartRuns("2", "dist/Hello2.app");
         WaitForUpdaters(1);
       },
       [&] {
         InstallV1();
         Publish("2", newer);
         StartRuns("1");
         std::string logs = WaitForUpdaters(2);
         EXPECT_TRUE(Contains(logs, "[Update] Installed runtime Mac64JRE 18")) << logs;
         StartRuns("2");
         WaitForUpdaters(3);
       },
       {app2, jre18, jre18 + ".plugin", "Quvelta-Quvelta-2-complete"}},
      {"version 2 on a disk that fills while it is extracted",
       [&] {
         InstallV1();
         MakeV2Large();
         WrapV2();
         FillsTheDisk();
         if (HasFatalFailure()) return;
         RunResult r = Run(work_ + "/dist/Hello2.app/Contents/MacOS/Hello", {});
         EXPECT_NE(r.status, 0) << r.out << r.err;
         EXPECT_TRUE(Contains(r.out + r.err, "No space left on device")) << r.out << r.err;
         WaitForClassDataDumps(Master());
       },
       [&] {
         InstallV1();
         FillsTheDisk();
         if (HasFatalFailure()) return;
         MakeV2Large();
         Publish("2");
         StartRuns("1");
         std::string logs = WaitForUpdaters(2);
         EXPECT_TRUE(Contains(logs, "(No space left on device)")) << logs;
         EXPECT_TRUE(Contains(logs, "[Update] Updater done (status 1)")) << logs;
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Trees> left;
    for (const auto& install : {c.byWrapper, c.byUpdater}) {
      LeaveTheSmallDisk();
      fs::remove_all(Master());
      fs::remove_all(work_ + "/site");
      fs::remove_all(work_ + "/libs/data.bin");
      fs::remove_all(work_ + "/dist");
      fs::create_directories(work_ + "/site");
      install();
      if (HasFatalFailure()) return;
      EXPECT_EQ(MasterEntries("QuveltaTemp-"), std::vector<std::string>{});
      if (fs::exists(Master() + "/QuveltaUpdates")) {
        EXPECT_TRUE(fs::is_empty(Master() + "/QuveltaUpdates"));
      }
      Trees trees;
      for (const std::string& name : c.trees) {
        EXPECT_TRUE(fs::is_directory(Master() + "/" + name)) << name;
        if (fs::is_directory(Master() + "/" + name)) trees[name] = Snapshot(Master() + "/" + name);
      }
      if (c.trees.empty()) {
        for (const std::string& name : MasterEntries("Quvelta-")) trees[name] = {};
      }
      left.push_back(trees);
    }
    ASSERT_EQ(left.size(), 2u);
    EXPECT_FALSE(left[0].empty());
    EXPECT_EQ(Differences(left[0], left[1]), "");
  }
}

}  // namespace
}  // namespace qv::wrappertest
