// The program image's length, which the wrapper's tail search starts after.
#include "platform/app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/common/temp_dir.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

off_t ImageSizeOf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  off_t size = ProgramImageSize(fd);
  close(fd);
  return size;
}

// This test program is an image of its own; appended bytes are not part
// of it, and a file that holds less than a whole image, or none, counts 0.
TEST(ProgramImageSize, IsTheProgramWithoutWhatFollowsIt) {
  testing::TempDir dir;
  std::string self = MainExecutablePath();
  ASSERT_FALSE(self.empty());
  const off_t whole = static_cast<off_t>(fs::file_size(self));
  EXPECT_EQ(ImageSizeOf(self), whole);

  std::string tailed = dir / "tailed";
  fs::copy_file(self, tailed);
  std::ofstream(tailed, std::ios::binary | std::ios::app) << std::string(100000, 'x');
  EXPECT_EQ(ImageSizeOf(tailed), whole);

  std::string cut = dir / "cut";
  fs::copy_file(self, cut);
  fs::resize_file(cut, static_cast<uintmax_t>(whole) - 1);
  EXPECT_EQ(ImageSizeOf(cut), 0);

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "Quvelta tail\n"},
      {"header only", std::string("\x7f"
                                  "ELF\x02\x01\x01",
                                  7)},
  };
  for (const Case& c : cases) {
    std::string path = dir / c.name;
    std::ofstream(path, std::ios::binary) << c.bytes;
    EXPECT_EQ(ImageSizeOf(path), 0) << c.name;
  }
}

}  // namespace
}  // namespace qv::platform
