// The real wrapper installing into a file system on a loop device, with the
// power cut at chosen moments: after the cut, every folder a run may pick
// ("-complete") must be whole (the files, links, modes and digests of the
// uncut install) or absent.
//
// A cut is the device's content at that moment: the wrapper is killed,
// then the device is left alone until the file system's journal has
// committed what the run did (5 s) but long before the kernel writes back
// file data on its own (30 s), and its backing file is copied. What the
// run did not flush itself is then on the device as metadata at most, as
// after a real loss of power. The copy is mounted (replaying the journal)
// and checked. Needs root, a free loop device and mkfs.ext4; skipped
// otherwise.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/fs.h"
#include "common/helpers.h"
#include "tests/support/test_dir.h"
#include "tests/wrapper/wrapper_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;
using Trees = std::map<std::string, std::map<std::string, std::string>>;

const char kPrepareOnly[] = "QVPREPARE_FOR_LAUNCH_ONLY";
const char kMasterBelowLibrary[] = "Application Support/Quvelta-ProbeApp";

bool Shell(const std::string& command) {
  return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class PowerLossTest : public WrapperTest {
 protected:
  void SetUp() override {
    WrapperTest::SetUp();
    if (IsSkipped()) return;
    image_ = dir_ / "disk.img";
    mount_ = dir_ / "disk";
    fs::create_directories(mount_);
    // Inode tables and journal made at once: no background writes of the
    // file system's own may reach the device during a trial.
    if (!Shell("truncate -s 400M " + ShellQuote(image_)) ||
        !Shell("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + ShellQuote(image_))) {
      GTEST_SKIP() << "mkfs.ext4 is not usable";
    }
    std::optional<std::string> device =
        RunAndCapture("losetup -f --show " + ShellQuote(image_) + " 2>/dev/null");
    if (!device || Trim(*device).empty()) GTEST_SKIP() << "no free loop device";
    device_ = Trim(*device);
    if (!Shell("mount " + ShellQuote(device_) + " " + ShellQuote(mount_))) {
      GTEST_SKIP() << "cannot mount the loop device";
    }
    mounted_ = true;
  }
  void TearDown() override {
    std::string library = UserHome().value_or("/nonexistent") + "/Library";
    umount2(library.c_str(), MNT_DETACH);
    if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
    if (!device_.empty()) Shell("losetup -d " + ShellQuote(device_));
    WrapperTest::TearDown();
  }

  static std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  // A fresh Library on the loop device, bound over ~/Library.
  void FreshLibrary() {
    std::string library = UserHome().value_or("/nonexistent") + "/Library";
    umount2(library.c_str(), MNT_DETACH);
    fs::remove_all(mount_ + "/Library");
    fs::create_directories(mount_ + "/Library");
    fs::create_directories(library);
    ASSERT_EQ(mount((mount_ + "/Library").c_str(), library.c_str(), nullptr, MS_BIND, nullptr), 0);
    // Everything so far is on the device before the trial starts.
    sync();
  }

  // The device as a loss of power now would leave it, mounted read-write
  // (the journal replayed) at `at`; its "-complete" folders.
  Trees AfterPowerLoss(const std::string& at) {
    std::this_thread::sleep_for(std::chrono::seconds(7));
    std::string copy = dir_ / "cut.img";
    EXPECT_TRUE(Shell("cp --sparse=always " + ShellQuote(image_) + " " + ShellQuote(copy)));
    fs::create_directories(at);
    EXPECT_TRUE(Shell("mount -o loop " + ShellQuote(copy) + " " + ShellQuote(at)));
    Trees found = CompleteFolderTrees(at + "/Library/" + kMasterBelowLibrary);
    umount2(at.c_str(), 0);
    fs::remove(copy);
    return found;
  }

  std::string image_, mount_, device_;
  bool mounted_ = false;
};

TEST_F(PowerLossTest, EveryVersionFolderIsWholeOrAbsentAfterACut) {
  Bundle b = Make();
  // The whole install, for its folders and its duration.
  FreshLibrary();
  auto t0 = std::chrono::steady_clock::now();
  RunResult full = RunWrapper(b, {kPrepareOnly});
  auto duration = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(full.status, 0) << full.out.substr(0, 3000);
  const Trees expected = CompleteFolderTrees(master_);
  ASSERT_EQ(expected.size(), 3u);

  // Cuts during the install, at fractions of its duration, and one after
  // it ended (the case of the empty files that looked installed).
  int trials = 0, whole = 0, broken = 0, absent = 0;
  for (double fraction : {0.25, 0.5, 0.75, 0.9, 2.0}) {
    SCOPED_TRACE("cut at " + std::to_string(fraction));
    FreshLibrary();
    RunOptions options;
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(duration * fraction);
    if (fraction < 1.0) {
      options.whileRunning = [delay](pid_t pid, const std::string&, const std::string&) {
        std::this_thread::sleep_for(delay);
        kill(pid, SIGKILL);
      };
    }
    RunWrapper(b, {kPrepareOnly}, options);
    Trees found = AfterPowerLoss(dir_ / "cut");
    ++trials;
    for (const auto& [name, want] : expected) {
      auto it = found.find(name);
      if (it == found.end()) {
        ++absent;
      } else if (it->second == want) {
        ++whole;
      } else {
        ++broken;
        std::string diff;
        for (const auto& [path, what] : it->second) {
          auto w = want.find(path);
          if (w == want.end() || w->second != what) diff += "\n  +" + path + " (" + what + ")";
        }
        for (const auto& [path, what] : want) {
          auto f = it->second.find(path);
          if (f == it->second.end() || f->second != what)
            diff += "\n  -" + path + " (" + what + ")";
        }
        ADD_FAILURE() << name << " is there but not whole:" << diff;
      }
    }
  }
  printf("power cut: %d trials, %d version folders whole, %d absent, %d broken\n", trials, whole,
         absent, broken);
  RecordProperty("trials", trials);
  RecordProperty("broken", broken);
  EXPECT_EQ(broken, 0);
}

}  // namespace
}  // namespace qv::wrappertest
