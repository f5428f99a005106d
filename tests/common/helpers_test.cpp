/*
 * Pins down exact results for the path, text, encoding and shell helpers, mostly by looping over
 * small tables or comparing literal pairs. Where a log line matters too, the call runs in a
 * testing::CaptureInChild lambda that prints its result, and the assertions search the captured
 * output for both. Tests that need real files put them in a testing::TempDir.
 */
#include "common/helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "tests/common/capture.h"
#include "tests/common/temp_dir.h"

namespace qv {
namespace {

TEST(PathTest, AppendAndJoin) {
  struct Case {
    std::string base, name, want;
  } cases[] = {
      {"a/Contents", "Home", "a/Contents/Home"},
      {"a/Contents/", "Home", "a/Contents/Home"},
      {"", "Home", "Home"},
      {"/x", "/y", "/x//y"},
  };
  // PathAppend edits its first argument and also returns the result, so each row works on a copy
  // and both are compared. It adds a slash only when the base is not empty and lacks one, and it
  // keeps a leading slash of the name: "/x" plus "/y" gives "/x//y".
  for (const auto& c : cases) {
    std::string base = c.base;
    EXPECT_EQ(PathAppend(base, c.name), c.want);
    EXPECT_EQ(base, c.want);
  }
  EXPECT_EQ(PathJoin("/m", {"..", "Resources", "Tail"}), "/m/../Resources/Tail");
  EXPECT_EQ(PathJoin("/m", {}), "/m");
}

TEST(PathTest, ParentPath) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/x/y/z.app", "/x/y"}, {"bare", ""}, {"/Applications", ""}, {"a/b", "a"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParentPath(c.path), c.want) << c.path;
  // An empty string means nothing precedes the last slash, or there is no slash; an empty optional
  // means the path was refused for its length. 2047 characters pass, 2048 do not.
  EXPECT_EQ(ParentPath(std::string(2047, 'a')), "");
  EXPECT_FALSE(ParentPath(std::string(2048, 'a')).has_value());
}

TEST(PathTest, AbsolutePath) {
  EXPECT_EQ(AbsolutePath("/already/absolute"), "/already/absolute");
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  EXPECT_EQ(AbsolutePath("rel/x"), std::string(cwd) + "/rel/x");
}

TEST(PathTest, FileExistsLogsBothWays) {
  testing::TempDir dir;
  // C++ leaves the evaluation order of the two printf arguments open, so the log lines may come in
  // either order and are searched for separately. "10" means the directory was found and the
  // missing entry was not.
  auto c = testing::CaptureInChild(
      [&] { printf("%d%d\n", FileExists(dir.path()), FileExists(dir / "missing")); });
  EXPECT_NE(c.out.find("[Utils] File exists: " + dir.path() + "\n"), std::string::npos);
  EXPECT_NE(c.out.find("[Utils] File does NOT exist: " + dir / "missing"), std::string::npos);
  EXPECT_NE(c.out.find("10\n"), std::string::npos);
}

TEST(TextTest, IndexFunctions) {
  EXPECT_EQ(LastIndexOf("a-b-c", '-'), 3);
  EXPECT_EQ(LastIndexOf("abc", '-'), -1);
  EXPECT_EQ(IndexOfNth("a-b-c", '-', 1), 1);
  EXPECT_EQ(IndexOfNth("a-b-c", '-', 2), 3);
  EXPECT_EQ(IndexOfNth("a-b-c", '-', 3), -1);
  EXPECT_EQ(IndexOfNth("a-b-c", '-', 0), -1);
}

TEST(TextTest, SplitString) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitString("a.jar:b.jar", ':'), (V{"a.jar", "b.jar"}));
  EXPECT_EQ(SplitString("a.jar", ':'), (V{"a.jar"}));
  EXPECT_EQ(SplitString("a.jar::b.jar:", ':'), (V{"a.jar", "b.jar"}));
  EXPECT_EQ(SplitString(":a", ':'), (V{"a"}));
  // Empty pieces are dropped, so ":::" yields no elements, yet an empty input still yields one
  // empty string.
  EXPECT_EQ(SplitString("", ':'), (V{""}));
  EXPECT_EQ(SplitString(":::", ':'), V{});
}

TEST(TextTest, BlockLength) {
  const char empty[] = {0, 0};
  // The length stops before the two closing NULs but includes the one between entries: 'a', '=',
  // 'b', NUL, 'c' makes 5.
  const char two[] = {'a', '=', 'b', 0, 'c', 0, 0};
  EXPECT_EQ(BlockLength(empty), 0u);
  EXPECT_EQ(BlockLength(two), 5u);
}

TEST(EncodingTest, HexToBytes) {
  struct Case {
    std::string hex;
    size_t capacity;
    std::vector<uint8_t> want;
  } cases[] = {
      {"0aFF10", 5, {0x0a, 0xff, 0x10}},
      {"abc", 4, {0xab, 0x0c}},
      {"0aZZ10", 5, {0x0a}},
      {"", 2, {}},
      {"zz", 3, {}},
  };
  for (const auto& c : cases) {
    // The 0xEE filling proves that HexToBytes itself wrote the zero after the decoded bytes.
    // Decoding stops at the first pair that is not hex, so "0aZZ10" gives one byte, while a lone
    // last digit becomes its own byte: "abc" gives 0xab, 0x0c.
    std::vector<uint8_t> out(c.capacity, 0xEE);
    int n = HexToBytes(out, c.hex);
    ASSERT_EQ(n, static_cast<int>(c.want.size())) << c.hex;
    EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), out.begin())) << c.hex;
    EXPECT_EQ(out[c.want.size()], 0) << "terminator after " << c.hex;
  }
}

TEST(EncodingTest, HexToBytesNeverWritesPastItsCapacity) {
  auto c = testing::CaptureInChild([] {
    std::vector<uint8_t> out(3, 0xEE);
    // Five bytes of input meet three of room: two are decoded and the last slot is kept for the
    // terminating zero, so n is 2.
    int n = HexToBytes(std::span<uint8_t>(out.data(), 3), "0102030405");
    printf("n=%d last=%d\n", n, out[2]);
  });
  EXPECT_NE(c.out.find("[Utils] ERROR - HexToBytes is writing too far! 2 3\n"), std::string::npos);
  EXPECT_NE(c.out.find("n=2 last=0"), std::string::npos);
}

TEST(EncodingTest, Base64Decode) {
  using B = std::vector<uint8_t>;
  EXPECT_EQ(Base64Decode("TWE="), (B{'M', 'a'}));
  EXPECT_EQ(Base64Decode("TWFu"), (B{'M', 'a', 'n'}));
  EXPECT_EQ(Base64Decode("TQ=="), (B{'M'}));
  EXPECT_EQ(Base64Decode(""), B{});
  EXPECT_EQ(Base64Decode("+/+/"), (B{0xfb, 0xff, 0xbf}));
  auto c = testing::CaptureInChild([] { printf("%d\n", Base64Decode("TWFuT").has_value()); });
  EXPECT_NE(c.out.find("[Extractor] Base64 deconding failed as input_length is not aligned\n"),
            std::string::npos);
  EXPECT_NE(c.out.find("\n0\n"), std::string::npos);
}

TEST(EncodingTest, Base64EncodeIsWhatDecodeReads) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("M"), "TQ==");
  EXPECT_EQ(Base64Encode("Ma"), "TWE=");
  EXPECT_EQ(Base64Encode("Man"), "TWFu");
  EXPECT_EQ(Base64Encode("\xfb\xff\xbf"), "+/+/");
  // Every padding case, with bytes that have their high bit set.
  std::string bytes = "\x00\x80\xff\x7f\xfe\x01\xc3";
  for (size_t n = 0; n <= bytes.size(); ++n) {
    std::string part = bytes.substr(0, n);
    std::optional<std::vector<uint8_t>> back = Base64Decode(Base64Encode(part));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(std::string(back->begin(), back->end()), part) << n;
  }
}

// U+1F600 splits into the surrogates 0xD83D and 0xDE00, and the modified form encodes each half
// separately, as ED A0 BD and ED B8 80.
TEST(EncodingTest, Utf8ToUtf16AndModifiedUtf8) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    // Left empty where only the UTF-16 result is checked.
    std::string modified;
  } cases[] = {
      {"plain", u"plain", "plain"},
      {"\xC3\xBC", u"\u00FC", "\xC3\xBC"},
      {"\xE2\x82\xAC", u"\u20AC", "\xE2\x82\xAC"},
      // Beyond the first plane: a surrogate pair, three bytes per half.
      {"\xF0\x9F\x98\x80", u"\U0001F600", "\xED\xA0\xBD\xED\xB8\x80"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF", "\xED\xAF\xBF\xED\xBF\xBF"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3),
       "a\xC0\x80"
       "b"},
      // Malformed bytes each become U+FFFD and the text after them survives.
      {"\x80x", u"\uFFFDx", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong "/"
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", std::string()},            // a surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", std::string()},  // past U+10FFFF
      {"\xF0\x9F\x98", u"\uFFFD\uFFFD\uFFFD", std::string()},            // cut short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << ::testing::PrintToString(c.utf8);
    if (!c.modified.empty()) {
      EXPECT_EQ(ModifiedUtf8(c.utf8), c.modified) << c.utf8;
    }
  }
}

TEST(PathTest, IsSafePathField) {
  for (std::string_view good : {"Acme Chat", "Mac64JRE", "17", "", ".", "a.b", ".hidden"}) {
    EXPECT_TRUE(IsSafePathField(good)) << good;
  }
  // The element type is spelled out because a braced list mixing literals and string_views cannot
  // be deduced. The explicit lengths keep the embedded NULs, which a plain literal would end at.
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "../../../../../tmp/x", "a/b", "/", "a\\b", "..", "x..y", std::string_view("a\0b", 3),
           std::string_view("\0", 1)}) {
    EXPECT_FALSE(IsSafePathField(bad)) << ::testing::PrintToString(std::string(bad));
  }
}

TEST(ShellTest, QuotedPathsAreTakenLiterally) {
  testing::TempDir dir;
  // Every character a shell could act on, in one file name.
  std::string name = "a b'c\"d$(touch x)`e`;f|g&h*?\\i\n!";
  std::string path = dir / name;
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  fputs("inside\n", f);
  fclose(f);
  auto out = RunAndCapture("cat " + ShellQuote(path));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "inside");
  EXPECT_EQ(access((dir / "x").c_str(), F_OK), -1) << "the name ran a command";
}

TEST(ShellTest, RunAndCaptureTrimsTrailingBreaksAndKeepsAtMost9999Bytes) {
  EXPECT_EQ(RunAndCapture("printf '17.0.15\\n\\n'"), "17.0.15");
  // Blanks and carriage returns at the end are trimmed along with line feeds, so this output
  // shrinks to an empty string.
  EXPECT_EQ(RunAndCapture("printf ' \\r\\n'"), "");
  EXPECT_EQ(RunAndCapture("head -c 20000 /dev/zero | tr '\\0' x")->size(), 9999u);
}

}  // namespace
}  // namespace qv
