// The header scan that tells whether a file's archive entries are whole,
// against entries as the extractor reads them: where the scan stops and why.
#include "archive/entry_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/fd.h"
#include "tests/common/temp_dir.h"

namespace qv {
namespace {

using namespace std::string_literals;

std::string Entry(const std::string& type, const std::string& path, const std::string& data) {
  return type + '\0' + path + '\0' + std::to_string(data.size()) + '\0' + data;
}

TEST(EntryScanTest, StopsAtTheFirstEntryThatIsNotWhole) {
  const std::string two = Entry("0", "a", "hello") + Entry("0", "b", "");
  const std::string folder = "1\0dir\0"s;
  struct Case {
    const char* name;
    std::string bytes;  // after 3 bytes of something else, where the scan starts
    int wanted;
    int whole;
    const char* problem;  // start of the reason, "" when all were whole
  } cases[] = {
      {"all there", two, 2, 2, ""},
      {"more there than wanted", two + Entry("0", "c", "x"), 2, 2, ""},
      {"a folder has no length", folder + two, 3, 3, ""},
      {"ends at an entry's start", two, 3, 2, "missing (the tail ends"},
      {"data cut", Entry("0", "a", "hello").substr(0, 9), 1, 0, "cut short (3 of its 5 bytes"},
      {"length cut",
       "0\0a\0"s
       "5",
       1, 0, "cut short (its length field"},
      {"path cut", "0\0a"s, 1, 0, "cut short (its path field"},
      {"empty type ends the entries", two + '\0' + Entry("0", "c", "x"), 3, 2, "missing (an end"},
      {"signature block", Entry("0", "qvArcSpBlock_DigitalSignature1", "x"), 1, 0,
       "missing (a signature block"},
      // The extractor skips an empty entry before it looks for a signature
      // block, and writes nothing for a negative length.
      {"empty signature block", Entry("0", "qvArcSpBlock_DigitalSignature1", ""), 1, 1, ""},
      {"negative length", "0\0a\0-4\0"s + Entry("0", "b", "y"), 2, 2, ""},
      {"path without an end", "0\0"s + std::string(1024, 'p') + '\0', 1, 0,
       "damaged (its path field has no end)"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.path() + "/entries";
    std::string bytes = "xyz" + c.bytes;
    Fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_EQ(write(out.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    Fd in(open(path.c_str(), O_RDONLY));
    EntryScan scan = ScanEntries(in.get(), 3, c.wanted);
    EXPECT_EQ(scan.whole, c.whole);
    EXPECT_EQ(scan.problem.rfind(c.problem, 0), 0u) << scan.problem;
    if (!*c.problem) {
      EXPECT_EQ(scan.problem, "");
    }
    EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), 0) << "the file's offset is left alone";
  }
}

}  // namespace
}  // namespace qv
