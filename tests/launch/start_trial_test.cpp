#include "launch/start_trial.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/temp_dir.h"

namespace qv {
namespace {

using testing::TempDir;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(StartTrialTest, AStartIsJudgedByHowAndWhenItEnded) {
  StartEnd base{.handedOver = true, .seconds = 1.5, .freeBytes = 1 << 30};
  auto with = [&](auto change) {
    StartEnd end = base;
    change(end);
    return end;
  };
  struct Case {
    const char* what;
    StartEnd end;
    bool requireStartedFine;
    StartVerdict verdict;
    const char* why;
  } cases[] = {
      {"ended 0", base, false, StartVerdict::kGood, "it ended with status 0"},
      {"main threw", with([](StartEnd& e) { e.threw = true, e.status = 1; }), false,
       StartVerdict::kFailed, "its main method threw after 1.5 s"},
      {"status 3 early", with([](StartEnd& e) { e.status = 3; }), false, StartVerdict::kFailed,
       "it ended with status 3 after 1.5 s"},
      {"status 3 after the window", with([](StartEnd& e) { e.status = 3, e.seconds = 31; }), false,
       StartVerdict::kGood, "it ran 31.0 s"},
      {"said started fine", with([](StartEnd& e) { e.status = 3, e.saidStartedFine = true; }),
       false, StartVerdict::kGood, "it said it started fine"},
      {"crashed", with([](StartEnd& e) { e.exited = false, e.status = SIGSEGV; }), false,
       StartVerdict::kFailed, "it crashed (SIGSEGV)"},
      {"killed", with([](StartEnd& e) { e.exited = false, e.status = SIGKILL; }), false,
       StartVerdict::kNotCounted, "a signal ended it (SIGKILL)"},
      {"interrupted JVM", with([](StartEnd& e) { e.status = 130; }), false,
       StartVerdict::kNotCounted, "its status 130 is a JVM's for a signal"},
      {"full disk", with([](StartEnd& e) { e.status = 1, e.freeBytes = 4096; }), false,
       StartVerdict::kNotCounted, "the disk is full (4096 bytes free)"},
      {"no JVM", with([](StartEnd& e) { e.jvmCameUp = false, e.status = -1; }), false,
       StartVerdict::kFailed, "its JVM did not come up"},
      {"nothing handed over", with([](StartEnd& e) { e.handedOver = false, e.status = 1; }),
       false, StartVerdict::kNotCounted, "the component handed over to nothing"},
      {"silent end", base, true, StartVerdict::kFailed, "without saying it started fine"},
      {"silent run", with([](StartEnd& e) { e.seconds = 25; }), true, StartVerdict::kFailed,
       "it did not say it started fine within 20.0 s"},
      {"said it", with([](StartEnd& e) { e.saidStartedFine = true; }), true, StartVerdict::kGood,
       "it said it started fine"},
  };
  for (const Case& c : cases) {
    StartTrialOptions options;
    options.requireStartedFine = c.requireStartedFine;
    Judgement j = JudgeStartEnd(c.end, options);
    EXPECT_EQ(j.verdict, c.verdict) << c.what << ": " << j.why;
    EXPECT_TRUE(Has(j.why, c.why)) << c.what << ": " << j.why;
  }
}

TEST(StartTrialTest, TwoFailedStartsInARowSetAVersionAside) {
  const StartTrialOptions options;
  const Judgement failed{StartVerdict::kFailed, "its main method threw after 0.3 s"};
  const Judgement good{StartVerdict::kGood, "it ran 20.0 s"};
  const Judgement notCounted{StartVerdict::kNotCounted, "a signal ended it (SIGKILL)"};
  StartTrialRecord record;
  record.good = 1;
  ASSERT_TRUE(OnTrial(record, 2));

  TrialStep step = ApplyJudgement(record, 2, failed, 1, 1000, options);
  EXPECT_FALSE(step.setAside);
  EXPECT_EQ(step.record.failures, 1);
  // A kill between two failures neither counts nor breaks the row.
  step = ApplyJudgement(step.record, 2, notCounted, 1, 1001, options);
  EXPECT_FALSE(step.changed);
  step = ApplyJudgement(step.record, 2, failed, 1, 1002, options);
  EXPECT_TRUE(step.setAside);
  ASSERT_EQ(step.record.aside.size(), 1u);
  EXPECT_EQ(step.record.aside[0].version, 2);
  EXPECT_EQ(step.record.aside[0].since, 1002);
  EXPECT_TRUE(Has(step.record.aside[0].why, "2 failed starts in a row, the last: its main"));
  ASSERT_EQ(step.lines.size(), 1u);
  EXPECT_TRUE(Has(step.lines[0], "the next start runs version 1")) << step.lines[0];

  // A good start between two failures ends the row, and the trial.
  step = ApplyJudgement(record, 2, failed, 1, 1000, options);
  step = ApplyJudgement(step.record, 2, good, 1, 1001, options);
  EXPECT_EQ(step.record.good, 2);
  EXPECT_FALSE(OnTrial(step.record, 2));

  // Nothing to go back to: the version stays, and keeps counting.
  step = ApplyJudgement(record, 2, failed, -1, 1000, options);
  step = ApplyJudgement(step.record, 2, failed, -1, 1001, options);
  EXPECT_FALSE(step.setAside);
  EXPECT_EQ(step.record.failures, 2);
  EXPECT_TRUE(Has(step.lines[0], "no earlier version is installed to go back to")) << step.lines[0];

  // Set aside never, by the bundle's choice.
  StartTrialOptions never;
  never.failedStarts = 0;
  step = ApplyJudgement(record, 2, failed, 1, 1000, never);
  step = ApplyJudgement(step.record, 2, failed, 1, 1001, never);
  EXPECT_FALSE(step.setAside);
}

TEST(StartTrialTest, TheRecordReadsBackAndSkipsWhatDoesNotRead) {
  StartTrialRecord record;
  record.good = 4;
  record.trialVersion = 5;
  record.failures = 1;
  record.aside = {{7, 1800000000, "2 failed starts in a row, the last: it crashed"}};
  std::string text = StartTrialText(record);
  EXPECT_EQ(text,
            "good 4\ntrial 5 1\naside 7 1800000000 2 failed starts in a row, the last: it "
            "crashed\n");
  StartTrialRecord back = ParseStartTrial(text + "good x\ntrial 9\naside -1 2 y\nnoise\n");
  EXPECT_EQ(StartTrialText(back), text);
  EXPECT_EQ(back.Detail(7)->why, "2 failed starts in a row, the last: it crashed");
  EXPECT_EQ(back.Detail(5), nullptr);
}

TEST(StartTrialTest, ARecordAnotherUserPlantedIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
  TempDir master;
  std::string path = master / kStartTrialFile;
  std::ofstream(path) << "good 99\n";
  EXPECT_EQ(ReadStartTrial(master.path()).good, 99);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ReadStartTrial(master.path()).good, -1);
}

TEST(StartTrialTest, TheWayBackIsTheNewestOlderVersionThatMayStart) {
  TempDir master;
  for (const char* name : {"Quvelta-App-1-complete", "Quvelta-App-2-complete",
                           "Quvelta-App-3-complete", "Quvelta-AppX-2-complete"}) {
    std::filesystem::create_directory(master / name);
  }
  EXPECT_EQ(WayBackFrom(master.path(), "App", 3, {}), 2);
  EXPECT_EQ(WayBackFrom(master.path(), "App", 3, {2}), 1);
  EXPECT_EQ(WayBackFrom(master.path(), "App", 1, {}), -1);
}

}  // namespace
}  // namespace qv
