/*
 * Checks the exact text the logger writes. Log calls run in lambdas passed to CaptureInChild, and
 * the assertions read the returned out and err text, plus the log file where a test set one. Lines
 * splits that text, and substr(10) then skips the prefix: "+", eight columns of delta and a blank.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/common/capture.h"
#include "tests/common/temp_dir.h"

namespace qv {
namespace {

using testing::CaptureInChild;

// A closing line break adds no empty entry, so the counts asserted below are those of the written
// lines; an unfinished last line still counts.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file that cannot be opened reads as empty, which the callers' line counts then catch.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The prefix is "+", the delta left-aligned in 8 columns, one blank.
const std::regex kPrefixed(R"(\+[0-9]+ *  ?.*)");

TEST(LogTest, FirstLineHasDeltaZeroAndLaterDeltasExcludeWritingTime) {
  auto c = CaptureInChild([] {
    LogLine("first %d\n", 1);
    usleep(30000);
    LogLine("second\n");
  });
  auto lines = Lines(c.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "+0        first 1");
  // stoul stops at the padding after the digits. The delta is in milliseconds: the lower bound
  // sits one below the 30 ms sleep to allow for rounding, and the upper one leaves room for a slow
  // machine.
  unsigned long delta = std::stoul(lines[1].substr(1));
  EXPECT_GE(delta, 29u);
  EXPECT_LT(delta, 1000u);
  EXPECT_EQ(lines[1].substr(10), "second");
}

TEST(LogTest, MessageWithoutLineBreakRunsIntoNextPrefix) {
  auto c = CaptureInChild([] {
    LogLine("[Launcher] Created NSApplication");
    LogLine("next\n");
  });
  const std::string first = "+0        [Launcher] Created NSApplication";
  // Guards the index below, which would otherwise reach past the message if no second prefix
  // followed.
  ASSERT_GT(c.out.size(), first.size());
  EXPECT_EQ(c.out.substr(0, first.size()), first);
  EXPECT_EQ(c.out[first.size()], '+');
  EXPECT_EQ(Lines(c.out).size(), 1u);
}

TEST(LogTest, LongMessagesAreWrittenWhole) {
  std::string big(100000, 'x');
  auto c = CaptureInChild([&] { LogLine("%s\n", big.c_str()); });
  EXPECT_EQ(c.out, "+0        " + big + "\n");
}

TEST(LogTest, ErrorIsFramedAndGoesToTheSystemLogOnce) {
  testing::TempDir dir;
  std::string path = dir / "log.txt";
  auto c = CaptureInChild([&] {
    SetLogFile(fopen(path.c_str(), "w"));
    LogError("[Unarchiver] broken %s\n", "archive");
  });
  std::string stars(43, '*');
  // Standard output and the log file must carry the same three framed lines, so one loop checks
  // both.
  for (const std::string& text : {c.out, Slurp(path)}) {
    auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0].substr(10), stars);
    EXPECT_EQ(lines[1].substr(10), "[Unarchiver] broken archive");
    EXPECT_EQ(lines[2].substr(10), stars);
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kPrefixed)) << l;
  }
  // One system-log entry holding the message alone: "<date> <prog>[pid:tid] message".
  auto errLines = Lines(c.err);
  ASSERT_EQ(errLines.size(), 1u) << c.err;
  EXPECT_TRUE(std::regex_match(
      errLines[0], std::regex(R"(.* [^ ]+\[[0-9]+:[0-9]+\] \[Unarchiver\] broken archive)")))
      << errLines[0];
}

TEST(LogTest, BannersAreThreeLines) {
  auto c = CaptureInChild([] {
    LogStart("Launching");
    LogEnd("Extracting tail");
  });
  auto lines = Lines(c.out);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].substr(10), std::string(48, '+'));
  EXPECT_EQ(lines[1].substr(10), "+++ Start: Launching");
  EXPECT_EQ(lines[2].substr(10), std::string(48, '+'));
  EXPECT_EQ(lines[3].substr(10), std::string(48, '-'));
  EXPECT_EQ(lines[4].substr(10), "--- End: Extracting tail");
  EXPECT_EQ(lines[5].substr(10), std::string(48, '-'));
}

TEST(LogTest, CloseLogEndsTheFileAndLaterLinesReachStandardOutputOnly) {
  testing::TempDir dir;
  std::string path = dir / "log.txt";
  auto c = CaptureInChild([&] {
    LogLine("before\n");
    SetLogFile(fopen(path.c_str(), "w"));
    LogLine("in file\n");
    // The closing message is written before the file is let go, so it is the file's second line.
    // Standard output gets five lines: before, in file, closing, after, closing. The last shows
    // that CloseLog still logs with no file set.
    CloseLog();
    LogLine("after\n");
    CloseLog();
  });
  auto file = Lines(Slurp(path));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0].substr(10), "in file");
  EXPECT_EQ(file[1].substr(10), "[Utils] Closing logging file.");
  auto out = Lines(c.out);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[3].substr(10), "after");
  EXPECT_EQ(out[4].substr(10), "[Utils] Closing logging file.");
}

TEST(LogTest, WorkingDirIsLogged) {
  testing::TempDir dir;
  auto c = CaptureInChild([&] {
    if (chdir(dir.path().c_str()) == 0) LogWorkingDir();
  });
  // The logged directory has its symbolic links resolved, so the temporary path must be resolved
  // too before comparing.
  char real[4096];
  ASSERT_TRUE(realpath(dir.path().c_str(), real));
  EXPECT_EQ(c.out.substr(10), "[Extractor] Working dir is '" + std::string(real) + "'\n");
}

TEST(LogTest, ConcurrentLinesAreNeverSplit) {
  auto c = CaptureInChild([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while earlier threads are still
      // running.
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) LogLine("[T%d] line %d of a message\n", t, i);
      });
    }
    // Joining inside the lambda makes sure all 4 x 200 lines are written before the capture ends.
    for (auto& th : threads) th.join();
  });
  auto lines = Lines(c.out);
  ASSERT_EQ(lines.size(), 800u);
  // Stricter than kPrefixed: a line interrupted by another thread's text cannot match the full
  // message.
  const std::regex whole(R"(\+[0-9]+ +\[T[0-3]\] line [0-9]+ of a message)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

}  // namespace
}  // namespace qv
