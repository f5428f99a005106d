// An updater that meets a full disk: version 1 is installed on a small file
// system of its own (a tmpfs in this test's mount namespace) with room for
// the download of version 2 but not for what it extracts to, from its full
// archive or from its delta. The update fails, says why, and leaves neither
// its temporary folder nor its download; version 1 still starts.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/update/update_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

// Version 1 installed on a small disk, and version 2 published with 32 MB
// of zeros: a few kilobytes to download, more than the disk holds once
// extracted.
void PublishTooLargeForTheDisk(UpdateTest& t, const std::string& work,
                               const std::vector<std::string>& publish) {
  t.Publish("1", publish);
  t.WrapV1(false);
  t.StartRuns("1");
  t.WaitForUpdaters(1);
  OnASmallDisk(t.Master(), work + "/installed", 8u << 20);
  if (::testing::Test::HasFatalFailure()) return;
  std::ofstream(work + "/libs/data.bin", std::ios::binary) << std::string(32u << 20, '\0');
  t.Publish("2", publish);
}

TEST_F(UpdateTest, AFullDiskLeavesNoTemporaryFolderAndNoDownload) {
  PublishTooLargeForTheDisk(*this, work_, {"--deltas", "0"});
  if (HasFatalFailure()) return;
  StartRuns("1");
  std::string logs = WaitForUpdaters(2);
  EXPECT_TRUE(Contains(logs, "(No space left on device)")) << logs;
  EXPECT_TRUE(Contains(logs, "[Update] Refusing application Hello 2: the archive does not extract"))
      << logs;
  EXPECT_TRUE(Contains(logs, "[Update] Updater done (status 1)")) << logs;
  EXPECT_EQ(MasterEntries("QuveltaTemp-"), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(Master() + "/QuveltaUpdates"));
  EXPECT_FALSE(fs::exists(Master() + "/Quvelta-Hello-2-complete"));
  StartRuns("1");
  // The next test installs on the machine's disk again.
  umount2(Master().c_str(), MNT_DETACH);
}

// The same with a delta: the disk fills while the new version is built from
// it, which says so and falls back to the full archive, which meets the
// same full disk; nothing of either is left.
TEST_F(UpdateTest, AFullDiskWhileADeltaIsAppliedFallsBackAndLeavesNothing) {
  PublishTooLargeForTheDisk(*this, work_, {});
  if (HasFatalFailure()) return;
  StartRuns("1");
  std::string logs = WaitForUpdaters(2);
  EXPECT_FALSE(Contains(logs, "[Update] Installed application Hello 2")) << logs;
  EXPECT_TRUE(Contains(logs, "[Update] Taking the full archive of application Hello 2: cannot "
                             "write "))
      << logs;
  EXPECT_TRUE(Contains(logs, "data.bin (No space left on device)")) << logs;
  EXPECT_TRUE(Contains(logs, "Quvelta-Hello-2-archive.p2.l2")) << logs;
  EXPECT_TRUE(Contains(logs, "[Update] Updater done (status 1)")) << logs;
  EXPECT_EQ(MasterEntries("QuveltaTemp-"), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(Master() + "/QuveltaUpdates"));
  EXPECT_FALSE(fs::exists(Master() + "/Quvelta-Hello-2-complete"));
  StartRuns("1");
  umount2(Master().c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace qv::wrappertest
