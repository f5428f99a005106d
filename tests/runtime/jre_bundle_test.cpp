#include "runtime/jre_bundle.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(JreBundleTest, ShortPathHasNoAlias) {
  EXPECT_EQ(InitJREBundle(".plugin"), "");
}

}  // namespace
}  // namespace qv
