// An updater that meets a full disk: version 1 is installed on a small file
// system of its own (a tmpfs in this test's mount namespace) with room for
// the download of version 2 but not for what it extracts to. The update
// fails, says why, and leaves neither its temporary folder nor its
// download; version 1 still starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/update/update_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

TEST_F(UpdateTest, AFullDiskLeavesNoTemporaryFolderAndNoDownload) {
  Publish("1");
  WrapV1(false);
  StartRuns("1");
  WaitForUpdaters(1);
  OnASmallDisk(Master(), work_ + "/installed", 8u << 20);
  if (HasFatalFailure()) return;

  // 32 MB of zeros: a few kilobytes to download, more than the disk holds
  // once extracted.
  std::ofstream(work_ + "/libs/data.bin", std::ios::binary) << std::string(32u << 20, '\0');
  Publish("2");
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
}

}  // namespace
}  // namespace qv::wrappertest
