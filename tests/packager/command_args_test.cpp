/*
 * Checks ParseNumber with a table of texts against the range 0 to 9, then with one negative number
 * against the whole range of long.
 */
#include "packager/command_args.h"

#include <gtest/gtest.h>

#include <climits>

namespace qv::packager {
namespace {

TEST(ParseNumber, TakesOnlyAWholeNumberInRange) {
  struct Case {
    const char* text;
    std::optional<long> want;
  } cases[] = {
      {"0", 0},           {"9", 9},         {"10", std::nullopt}, {"-1", std::nullopt},
      {"", std::nullopt}, {"4x", std::nullopt}, {"4 ", std::nullopt},
      {"x", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseNumber(c.text, 0, 9), c.want) << "'" << c.text << "'";
  // The table's range starts at 0, so this is the call that shows a minus sign being accepted.
  EXPECT_EQ(ParseNumber("-5", LONG_MIN, LONG_MAX), -5);
}

}  // namespace
}  // namespace qv::packager
