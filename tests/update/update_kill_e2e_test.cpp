// The real updater stopped by SIGKILL right before each of its file-system
// changes, one run per change, while it installs version 2 of a bundle
// whose version 1 is installed: after every stop each folder a run may pick
// ("-complete") is version 1's or version 2's whole (the same files, bytes
// and modes as an updater that was not stopped leaves), and a later start
// runs one of them and has its own updater finish the update, so that the
// start after it runs version 2 with nothing temporary left.
//
// Each trial has its own Library folder, bound over ~/Library in a mount
// namespace of its own, so that trials go in parallel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/fs.h"
#include "integrity/signing.h"
#include "tests/update/update_fixture.h"
#include "update/updater.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;
using Folders = std::map<std::string, Tree>;

constexpr char kMasterBelowLibrary[] = "Application Support/Quvelta-Hello";

// Every entry below `folder` with its kind, mode and, for a file, a digest
// of its bytes (a link: its text); the launch-properties files each start
// writes into the component's folder aside.
Tree ContentTree(const std::string& folder) {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind("QVLaunchProperties-", 0) == 0) continue;
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode)) {
      what += "link " + fs::read_symlink(it->path(), ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      what += "dir";
    } else {
      std::string bytes = Slurp(it->path());
      what += "file " + std::to_string(bytes.size()) + " " +
              std::to_string(std::hash<std::string>{}(bytes));
    }
    tree[fs::relative(it->path(), folder, ec).string()] = what;
  }
  return tree;
}

// The "-complete" folders of a master folder, each with its ContentTree.
Folders CompleteFolders(const std::string& master) {
  Folders found;
  for (const std::string& e : Entries(master)) {
    if (e.size() > 9 && e.compare(e.size() - 9, 9, "-complete") == 0) {
      found[e] = ContentTree(master + "/" + e);
    }
  }
  return found;
}

size_t UpdatersDoneIn(const std::string& master) {
  return UpdatersDone(Slurp(master + "/logs/Updater.log"));
}

std::string Tail(const std::string& text) {
  return text.substr(text.size() > 1500 ? text.size() - 1500 : 0);
}

class UpdaterKillTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // LD_PRELOAD splits its value at blanks: the library runs from a copy
    // in the test's own folder.
    preload_ = work_ + "/fs_change_stop.so";
    fs::copy_file(QV_FS_CHANGE_STOP, preload_, fs::copy_options::overwrite_existing);
    ASSERT_EQ(preload_.find_first_of(" \t:"), std::string::npos) << preload_;
    std::string error;
    std::optional<std::string> key = ReadPublicKeyFile(work_ + "/app.pub", &error);
    ASSERT_TRUE(key) << error;
    keyHex_ = *key;
    home_ = UserHome().value_or("/nonexistent");
    fs::create_directories(home_ + "/Library");
    program_ = work_ + "/dist/Hello.app/Contents/MacOS/Hello";
  }

  // In a mount namespace with `library` as ~/Library: with `update`, the
  // updater with the arguments a start gives it but no start to wait for
  // (so it installs at once, as after a start's hand-over), stopped before
  // change `stopAt` when that is above 0, its changes counted into
  // `countFile` when given; otherwise a start of the bundle.
  RunResult RunIn(const std::string& library, bool update, long stopAt = 0,
                  const std::string& countFile = "") {
    std::string master = home_ + "/Library/" + kMasterBelowLibrary;
    std::vector<std::string> args = {"--mount",
                                     "--propagation",
                                     "private",
                                     "/bin/sh",
                                     "-c",
                                     "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
                                     "sh",
                                     library,
                                     home_ + "/Library"};
    if (update) {
      for (const std::string& a :
           {std::string("env"), "LD_PRELOAD=" + preload_, "QV_FS_STOP_AT=" + std::to_string(stopAt),
            "QV_FS_COUNT_FILE=" + countFile, program_, std::string(update::kUpdaterSwitch), master,
            std::string("Hello"), url_, keyHex_, std::string("Mac64JRE"), std::string("0"),
            std::string("-1")}) {
        args.push_back(a);
      }
    } else {
      args.push_back(program_);
    }
    RunOptions options;
    options.cwd = work_;
    options.timeoutSeconds = 120;
    return RunProgram("/usr/bin/unshare", args, options);
  }

  // A start of the bundle with `library`, which must run `version` (or,
  // when empty, either version), and the end of the updater it started.
  std::string StartAndWait(const std::string& library, const std::string& version) {
    std::string master = library + "/" + kMasterBelowLibrary;
    size_t done = UpdatersDoneIn(master);
    RunResult r = RunIn(library, false);
    if (r.status != 0) {
      return "the start ended with " + std::to_string(r.status) + ": " + Tail(r.out + r.err);
    }
    bool ran = version.empty() ? Contains(r.out, "running=v1\n") || Contains(r.out, "running=v2\n")
                               : Contains(r.out, "running=v" + version + "\n");
    if (!ran) return "the start did not run version " + version + ": " + Tail(r.out);
    for (int i = 0; i < 1800 && UpdatersDoneIn(master) <= done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (UpdatersDoneIn(master) <= done) return "its updater did not end";
    return "";
  }

  // Version 2 published with `publishExtra` and installed by an updater
  // stopped before each change in turn; `how` is the line the updater that
  // is not stopped logs for its install (from the archive or a delta).
  void Trial(const std::vector<std::string>& publishExtra, const std::string& how);

  std::string preload_, keyHex_, home_, program_;
};

TEST_F(UpdaterKillTest, StoppedBeforeEveryChangeLeavesAWholeVersionAndALaterStartFinishes) {
  Trial({"--deltas", "0"}, "Installed application Hello 2 as");
}

// The same for version 2 built from version 1 and its delta: the stops
// fall before each file it writes or takes, the rename included.
TEST_F(UpdaterKillTest, ADeltaInstallStoppedBeforeEveryChangeLeavesAWholeVersion) {
  Trial({}, "Installed application Hello 2 from its delta as");
}

void UpdaterKillTest::Trial(const std::vector<std::string>& publishExtra, const std::string& how) {
  Publish("1");
  WrapV1(false);
  // Version 1 installed and checked once (nothing newer).
  const std::string start = work_ + "/installed-1";
  fs::create_directories(start);
  ASSERT_EQ(StartAndWait(start, "1"), "");
  const Folders installed1 = CompleteFolders(start + "/" + kMasterBelowLibrary);
  ASSERT_TRUE(installed1.count("Quvelta-Hello-1-complete")) << installed1.size();
  Publish("2", publishExtra);

  // What an updater that is not stopped changes and leaves.
  const std::string counted = work_ + "/count-library";
  fs::copy(start, counted, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  RunResult r = RunIn(counted, true, 0, work_ + "/count");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const long changes = std::stol("0" + Slurp(work_ + "/count"));
  const Folders installed2 = CompleteFolders(counted + "/" + kMasterBelowLibrary);
  ASSERT_TRUE(installed2.count("Quvelta-Hello-2-complete"))
      << Slurp(counted + "/" + kMasterBelowLibrary + "/logs/Updater.log");
  ASSERT_TRUE(Contains(Slurp(counted + "/" + kMasterBelowLibrary + "/logs/Updater.log"), how))
      << Slurp(counted + "/" + kMasterBelowLibrary + "/logs/Updater.log");
  ASSERT_GT(changes, 10);
  Folders expected = installed1;
  expected.insert(installed2.begin(), installed2.end());

  std::mutex mutex;
  std::atomic<long> next{1};
  long trials = 0, stopped = 0;
  auto worker = [&] {
    for (long n; (n = next++) <= changes;) {
      const std::string library = work_ + "/library-" + std::to_string(n);
      fs::copy(start, library, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      const std::string master = library + "/" + kMasterBelowLibrary;
      std::vector<std::string> faults;
      auto check = [&](const char* when) {
        for (const auto& [name, tree] : CompleteFolders(master)) {
          auto want = expected.find(name);
          if (want == expected.end() || want->second != tree) {
            faults.push_back(std::string(when) + ": " + name + " is not whole");
          }
        }
      };
      RunResult cut = RunIn(library, true, n);
      // A run that was not stopped (one change fewer than counted, as the
      // network answers) must have ended well.
      if (cut.status != -1 && cut.status != 0) {
        faults.push_back("the updater ended with " + std::to_string(cut.status));
      }
      check("after the stop");
      std::string fault = StartAndWait(library, "");
      if (!fault.empty()) faults.push_back("the later start: " + fault);
      check("after the later start");
      fault = StartAndWait(library, "2");
      if (!fault.empty()) faults.push_back("the start after it: " + fault);
      if (!TempFolders(master).empty()) faults.push_back("temporary folders left");
      if (!Entries(master + "/QuveltaUpdates").empty()) faults.push_back("downloads left");
      Folders after = CompleteFolders(master);
      if (!after.count("Quvelta-Hello-2-complete")) faults.push_back("version 2 is not installed");
      std::lock_guard lock(mutex);
      ++trials;
      if (cut.status == -1) ++stopped;
      for (const std::string& f : faults) {
        ADD_FAILURE() << "stopped before change " << n << ": " << f << "\n"
                      << Tail(Slurp(master + "/logs/Updater.log"));
      }
      fs::remove_all(library);
    }
  };
  unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 6u);
  std::vector<std::future<void>> workers;
  for (unsigned i = 0; i < threads; ++i) workers.push_back(std::async(std::launch::async, worker));
  for (auto& w : workers) w.get();
  printf("updater stopped before each of its %ld changes: %ld trials, %ld stopped\n", changes,
         trials, stopped);
  EXPECT_EQ(trials, changes);
  EXPECT_GE(stopped, changes - 1);
}

}  // namespace
}  // namespace qv::wrappertest
