// The real wrapper stopped by SIGKILL right before each of its file-system
// changes, one run per change, in a first install and in an update: after
// every stop, each folder a run may pick ("-complete") is whole (the same
// files, links, modes and digests as after a run that was not stopped), and
// the next run (the old wrapper, then the new one) works and installs
// cleanly.
//
// A small runtime stands in for a real one (a java that only answers the
// class-data dump), so that the hundreds of runs stay quick; the runs are
// prepare-only and start no Java. Each run has its own Library folder, bound
// over ~/Library in a mount namespace of its own, so that runs go in
// parallel.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/fs.h"
#include "tests/support/test_dir.h"
#include "tests/wrapper/wrapper_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;

const char kMasterBelowLibrary[] = "Application Support/Quvelta-ProbeApp";

// A runtime bundle of a few small files, with the layout the install
// flow expects.
std::string MakeSmallRuntime(const std::string& dir) {
  std::string home = dir + "/Contents/Home";
  fs::create_directories(home + "/bin");
  fs::create_directories(home + "/lib/jli");
  fs::create_directories(home + "/lib/security");
  fs::create_directories(dir + "/Contents/MacOS");
  WriteFile(home + "/bin/java", "#!/bin/sh\nexit 0\n");
  WriteFile(home + "/bin/unpack200", "#!/bin/sh\nexit 1\n");
  chmod((home + "/bin/java").c_str(), 0755);
  chmod((home + "/bin/unpack200").c_str(), 0755);
  WriteFile(home + "/lib/modules", std::string(3000, 'm'));
  WriteFile(home + "/lib/jli/libjli.so", "jli");
  WriteFile(home + "/lib/jspawnhelper", "helper");
  WriteFile(home + "/lib/security/cacerts", "store");
  WriteFile(home + "/release", "JAVA_VERSION=\"17\"\n");
  fs::create_symlink("../Home/lib/jli/libjli.so", dir + "/Contents/MacOS/libjli.so");
  return dir;
}

class KillTest : public WrapperTest {
 protected:
  // LD_PRELOAD splits its value at blanks, so the library is run from a
  // copy in the test's own folder (the sandbox's /tmp), whatever path the
  // checkout has.
  void SetUp() override {
    WrapperTest::SetUp();
    preload_ = dir_ / "fs_change_stop.so";
    fs::copy_file(QV_FS_CHANGE_STOP, preload_, fs::copy_options::overwrite_existing);
    ASSERT_EQ(preload_.find_first_of(" \t:"), std::string::npos) << preload_;
  }

  std::string preload_;  // the copy of the preload library

  // One prepare-only run of `b` with `library` as ~/Library; with
  // `stopAt` > 0 the run is stopped before that change, with `countFile`
  // it writes the number of changes it made there.
  RunResult RunWith(const Bundle& b, const std::string& library, long stopAt = 0,
                    const std::string& countFile = "") {
    std::string home = UserHome().value_or("/nonexistent");
    fs::create_directories(home + "/Library");
    const char* script =
        "mount --bind \"$1\" \"$2\" && exec env LD_PRELOAD=\"$3\" QV_FS_STOP_AT=\"$4\" "
        "QV_FS_COUNT_FILE=\"$5\" \"$6\" QVPREPARE_FOR_LAUNCH_ONLY";
    RunOptions options;
    options.timeoutSeconds = 60;
    return RunProgram(
        "/usr/bin/unshare",
        {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", library,
         home + "/Library", preload_, std::to_string(stopAt), countFile, b.program},
        options);
  }

  // How many changes a run makes from the state in `start` (empty: a
  // fresh Library), and the folders it leaves.
  long CountChanges(const Bundle& b, const std::string& start, std::map<std::string, Tree>* after) {
    std::string library = dir_ / "count-library";
    fs::remove_all(library);
    fs::create_directories(library);
    if (!start.empty()) fs::copy(start, library, kCopy);
    std::string count = dir_ / "count";
    RunResult r = RunWith(b, library, 0, count);
    EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    *after = CompleteFolderTrees(library + "/" + kMasterBelowLibrary);
    return std::stol(ReadFile(count).empty() ? "0" : ReadFile(count));
  }

  struct Counts {
    long trials = 0, whole = 0, broken = 0;
  };

  // Stops `b` before each of its `changes` changes, from the state in
  // `start`; after each stop checks the folders against `expected` (a
  // "-complete" folder must be absent or equal to the one of that name),
  // then runs `thenRun` in order, each of which must succeed and leave only
  // whole folders and nothing temporary.
  Counts StopAtEveryChange(const Bundle& b, const std::string& start, long changes,
                           const std::map<std::string, Tree>& expected,
                           const std::vector<const Bundle*>& thenRun) {
    Counts counts;
    std::mutex mutex;
    std::atomic<long> next{1};
    auto worker = [&] {
      for (long n; (n = next++) <= changes;) {
        std::string library = dir_ / ("library-" + std::to_string(n));
        fs::create_directories(library);
        if (!start.empty()) fs::copy(start, library, kCopy);
        std::string master = library + "/" + kMasterBelowLibrary;
        RunResult stopped = RunWith(b, library, n);
        Strings faults;
        // A run may make a few changes fewer than the counted one (threads
        // meet in another order); one that was not stopped must have ended
        // well.
        if (stopped.status != -1 && stopped.status != 0) {
          faults.push_back("ended with " + std::to_string(stopped.status));
        }
        auto check = [&](const char* when) {
          for (const auto& [name, tree] : CompleteFolderTrees(master)) {
            auto want = expected.find(name);
            if (want == expected.end() || want->second != tree) {
              std::string diff;
              for (const auto& [path, what] : tree) {
                if (want == expected.end() || want->second.count(path) == 0 ||
                    want->second.at(path) != what) {
                  diff += " +" + path + " (" + what + ")";
                }
              }
              if (want != expected.end()) {
                for (const auto& [path, what] : want->second) {
                  if (tree.count(path) == 0) diff += " -" + path;
                }
              }
              faults.push_back(std::string(when) + ": " + name + " is not whole:" + diff);
            }
          }
        };
        check("after the stop");
        for (const Bundle* next : thenRun) {
          RunResult r = RunWith(*next, library);
          if (r.status != 0) {
            faults.push_back("next run ended with " + std::to_string(r.status) + ": " +
                             r.out.substr(r.out.size() > 1500 ? r.out.size() - 1500 : 0));
          }
          check("after the next run");
        }
        if (!TempFolders(master).empty()) faults.push_back("temporary folders left");
        if (CompleteFolderTrees(master) != expected)
          faults.push_back("the last run did not install all");
        std::lock_guard lock(mutex);
        ++counts.trials;
        (faults.empty() ? counts.whole : counts.broken)++;
        for (const std::string& f : faults)
          ADD_FAILURE() << "stopped before change " << n << ": " << f;
        fs::remove_all(library);
      }
    };
    unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 6u);
    std::vector<std::future<void>> workers;
    for (unsigned i = 0; i < threads; ++i)
      workers.push_back(std::async(std::launch::async, worker));
    for (auto& w : workers) w.get();
    return counts;
  }

  static constexpr fs::copy_options kCopy =
      fs::copy_options::recursive | fs::copy_options::copy_symlinks;
};

TEST_F(KillTest, StoppedBeforeEveryChangeOfAFirstInstallAndOfAnUpdate) {
  std::string runtimeArchive = MakeArchive(MakeSmallRuntime(dir_ / "small-runtime"),
                                           dir_ / "small-runtime.p2.l2", Signing::kSharedKey);
  WrapperRecipe v7;
  v7.runtimeArchive = runtimeArchive;
  WrapperRecipe v8 = v7;
  v8.guVersion = "8";
  fs::create_directories(dir_ / "v7");
  fs::create_directories(dir_ / "v8");
  Bundle old = MakeBundle(v7, dir_ / "v7");
  Bundle update = MakeBundle(v8, dir_ / "v8");

  // First install.
  std::map<std::string, Tree> installed7;
  long firstChanges = CountChanges(old, "", &installed7);
  ASSERT_GT(firstChanges, 20);
  ASSERT_EQ(installed7.size(), 3u);
  Counts first = StopAtEveryChange(old, "", firstChanges, installed7, {&old});

  // Update from component 7 to 8 (the runtime and the application of the
  // same versions are installed again, replacing theirs).
  std::string start = dir_ / "installed-7";
  fs::create_directories(start);
  ASSERT_EQ(RunWith(old, start).status, 0);
  std::map<std::string, Tree> installed8;
  long updateChanges = CountChanges(update, start, &installed8);
  ASSERT_EQ(installed8.size(), 4u);
  Counts updateCounts =
      StopAtEveryChange(update, start, updateChanges, installed8, {&old, &update});

  printf(
      "stopped before every change: first install %ld trials, %ld whole, %ld broken; update "
      "%ld trials, %ld whole, %ld broken\n",
      first.trials, first.whole, first.broken, updateCounts.trials, updateCounts.whole,
      updateCounts.broken);
  EXPECT_EQ(first.trials, firstChanges);
  EXPECT_EQ(updateCounts.trials, updateChanges);
}

}  // namespace
}  // namespace qv::wrappertest
