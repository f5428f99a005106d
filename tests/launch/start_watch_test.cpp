#include "launch/start_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/set_aside.h"
#include "tests/common/temp_dir.h"

namespace qv {
namespace {

using testing::TempDir;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StartWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"Quvelta-App-1-complete", "Quvelta-App-2-complete"}) {
      std::filesystem::create_directory(master_ / name);
    }
    std::ofstream(master_ / kStartTrialFile) << "good 1\n";
  }
  std::string Version(int n) { return master_ / ("Quvelta-App-" + std::to_string(n) + "-complete"); }
  std::string Record() { return Slurp(master_ / kStartTrialFile); }

  TempDir master_;
};

// Two starts that end at once with status 1 set version 2 aside; the next
// watch knows it and tells the application it went back.
TEST_F(StartWatchTest, FailedEndsSetTheVersionAside) {
  for (int start = 1; start <= 2; ++start) {
    StartWatch watch(master_.path(), "App", {});
    EXPECT_FALSE(watch.NotToStart(2));
    watch.HandedOver(Version(2));
    watch.Ended({.status = 1});
  }
  EXPECT_TRUE(IsSetAside(ReadSetAside(master_.path()), "App", 2));
  EXPECT_NE(Record().find("aside 2 "), std::string::npos) << Record();
  StartWatch watch(master_.path(), "App", {});
  EXPECT_TRUE(watch.NotToStart(2));
  std::vector<std::string> options = watch.ApplicationOptions(Version(1), "");
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0], "-Dquvelta.reverted_from=2");
}

// The watch's own thread judges a start that outlives the window good while
// it runs, and a start that says it started fine good at once; what ends
// after that counts no more.
TEST_F(StartWatchTest, AStartThatRunsThroughTheWindowOrSaysSoIsGood) {
  StartTrialOptions shortWindow;
  shortWindow.window = std::chrono::milliseconds(200);
  {
    StartWatch watch(master_.path(), "App", shortWindow);
    watch.HandedOver(Version(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    watch.Ended({.status = 3});
  }
  EXPECT_EQ(Record(), "good 2\n");

  std::filesystem::create_directory(master_ / "Quvelta-App-3-complete");
  StartTrialOptions longWindow;
  longWindow.window = std::chrono::seconds(60);
  const std::string said = master_ / "started";
  {
    StartWatch watch(master_.path(), "App", longWindow);
    watch.ApplicationOptions(Version(3), said);
    watch.HandedOver(Version(3));
    std::ofstream(said) << "";
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(Record(), "good 3\n");
    watch.Ended({.status = 1});
  }
  EXPECT_EQ(Record(), "good 3\n");
  EXPECT_FALSE(std::filesystem::exists(said));
}

// Two watches of one version ending at the same moment both count.
TEST_F(StartWatchTest, TwoStartsAtOnceBothCount) {
  StartWatch a(master_.path(), "App", {});
  StartWatch b(master_.path(), "App", {});
  a.HandedOver(Version(2));
  b.HandedOver(Version(2));
  std::thread other([&] { b.Ended({.status = 1}); });
  a.Ended({.status = 1});
  other.join();
  EXPECT_TRUE(IsSetAside(ReadSetAside(master_.path()), "App", 2)) << Record();
}

}  // namespace
}  // namespace qv
