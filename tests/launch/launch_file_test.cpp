#include "launch/launch_file.h"

#include <gtest/gtest.h>

#include "common/helpers.h"

namespace qv {
namespace {

TEST(PropertyBlockTest, StaticPropertyOnEmptyBlock) {
  PropertyBlock block;
  AddStaticProperty(block, "app_dir", "/a/b");
  EXPECT_EQ(std::string(block.Data(), block.Length() + 2),
            std::string("qvstat_app_dir\0/a/b\0\0", 21));
  EXPECT_EQ(block.Length(), 19u);
  EXPECT_EQ(BlockLength(block.Data()), 19u);
}

}  // namespace
}  // namespace qv
