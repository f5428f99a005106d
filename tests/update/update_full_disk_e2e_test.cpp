// An updater that meets a full disk: version 1 is installed on a small file
// system of its own (a tmpfs in this test's mount namespace) with room for
// the download of version 2 but not for what it extracts to. The update
// fails, says why, and leaves neither its temporary folder nor its
// download; version 1 still starts.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/update/update_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

// Puts `folder` on a tmpfs of its own that holds what it holds now and
// `spare` bytes more, for this process and the programs it starts.
void OnASmallDisk(const std::string& folder, const std::string& aside, uintmax_t spare) {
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
