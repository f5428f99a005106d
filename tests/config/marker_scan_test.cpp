// No program we build may hold the tail or params marker as one run of
// bytes: the marker scan starts at a program's first byte and would stop
// inside the program itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "config/tail.h"

namespace qv {
namespace {

// The programs the build makes (wrapper, launcher, packager, urlsend), named
// by the build itself.
const char* const kPrograms[] = {QV_BUILT_PROGRAMS};

TEST(MarkerScanTest, NoBuiltProgramHoldsAMarker) {
  auto tail = TailMarker();
  auto params = ParamsMarker();
  for (const char* program : kPrograms) {
    std::ifstream in(program, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << program;
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(bytes.size(), 4u) << program;
    EXPECT_EQ(bytes.compare(0, 4,
                            "\x7f"
                            "ELF"),
              0)
        << program;
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), tail.begin(), tail.end()), bytes.end())
        << "tail marker in " << program;
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), params.begin(), params.end()), bytes.end())
        << "params marker in " << program;
  }
}

}  // namespace
}  // namespace qv
