// No program we build may hold the tail or params marker as one run of
// bytes: the marker scan starts at a program's first byte and would stop
// inside the program itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "config/tail.h"

namespace qv {
namespace {

namespace stdfs = std::filesystem;

bool IsElfExecutable(const stdfs::path& p) {
  std::error_code ec;
  if (!stdfs::is_regular_file(p, ec)) return false;
  if ((stdfs::status(p, ec).permissions() & stdfs::perms::owner_exec) == stdfs::perms::none)
    return false;
  std::ifstream in(p, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

TEST(MarkerScanTest, NoBuiltExecutableHoldsAMarker) {
  const char* build = getenv("QV_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  auto tail = TailMarker();
  auto params = ParamsMarker();
  int scanned = 0;
  for (auto it = stdfs::recursive_directory_iterator(
           build, stdfs::directory_options::skip_permission_denied);
       it != stdfs::recursive_directory_iterator(); ++it) {
    // The test runtime's own binaries are not ours, and the sandbox holds
    // other tests' packaged programs (with their tails) while they run.
    if (it->is_directory() &&
        (it->path().filename() == "Contents" || it->path() == stdfs::path(build) / "sandbox")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!IsElfExecutable(it->path())) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ++scanned;
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), tail.begin(), tail.end()), bytes.end())
        << "tail marker in " << it->path();
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), params.begin(), params.end()), bytes.end())
        << "params marker in " << it->path();
  }
  EXPECT_GT(scanned, 0);
}

}  // namespace
}  // namespace qv
