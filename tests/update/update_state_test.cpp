/*
 * Exercises the update state kept in a master folder by writing it, or by planting raw text under
 * its file name, and reading it back. Each test has its own temporary folder, and its steps build
 * on the file the previous step left.
 */
#include "update/update_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/common/temp_dir.h"

namespace qv::update {
namespace {

namespace fs = std::filesystem;

TEST(UpdateStateTest, KeepsWhatWasWrittenAndNothingHostile) {
  qv::testing::TempDir dir;
  const std::string master = dir.path();
  // With no file yet, the read gives serial 0 rather than an error.
  EXPECT_EQ(ReadUpdateState(master).highestSerial, 0);

  UpdateState state{1797866602, "\"5f2b-1a\"", "Mon, 21 Dec 2026 15:00:00 GMT"};
  ASSERT_TRUE(WriteUpdateState(master, state));
  UpdateState back = ReadUpdateState(master);
  EXPECT_EQ(back.highestSerial, state.highestSerial);
  EXPECT_EQ(back.etag, state.etag);
  EXPECT_EQ(back.lastModified, state.lastModified);

  // A validator with a line break or an escape is never kept.
  ASSERT_TRUE(WriteUpdateState(master, {7, "a\r\nX-Evil: 1", "\x1b[2J"}));
  // The bad validators cost only themselves: the write succeeds and serial 7 survives.
  back = ReadUpdateState(master);
  EXPECT_EQ(back.highestSerial, 7);
  EXPECT_EQ(back.etag, "");
  EXPECT_EQ(back.lastModified, "");
  for (const auto& entry : fs::directory_iterator(master)) {
    EXPECT_EQ(entry.path().filename(), kUpdateStateFile) << "no temporary file is left";
  }
}

TEST(UpdateStateTest, HostileFilesReadAsNothingSeen) {
  qv::testing::TempDir dir;
  const std::string master = dir.path();
  const std::string path = master + "/" + kUpdateStateFile;
  struct Case {
    const char* what;
    std::string text;
    int64_t serial;
  };
  // 12345678901234567890 exceeds the int64_t maximum, 9223372036854775807. An unknown line is
  // passed over, so the serial after "x" still counts.
  const Case cases[] = {
      {"sign", "serial -5\n", 0},
      {"too long a number", "serial 12345678901234567890\n", 0},
      {"leading zero", "serial 0012\n", 0},
      {"garbage then serial", "x\nserial 12\n", 12},
      // Only the first kUpdateStateLimit bytes are read.
      {"beyond the limit", std::string(kUpdateStateLimit, '#') + "\nserial 99\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // read.
    std::ofstream(path, std::ios::trunc) << c.text;
    EXPECT_EQ(ReadUpdateState(master).highestSerial, c.serial);
  }
  // A link planted at the name is not followed.
  fs::remove(path);
  // The target holds a valid serial, so following the link would give 44, not 0.
  std::ofstream(master + "/elsewhere") << "serial 44\n";
  fs::create_symlink(master + "/elsewhere", path);
  EXPECT_EQ(ReadUpdateState(master).highestSerial, 0);
  ASSERT_TRUE(WriteUpdateState(master, {45, "", ""}));
  // The write has to replace the link itself; writing through it would change the target's 44.
  EXPECT_FALSE(fs::is_symlink(path));
  std::ifstream elsewhere(master + "/elsewhere");
  std::string kept((std::istreambuf_iterator<char>(elsewhere)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "serial 44\n");
}

}  // namespace
}  // namespace qv::update
