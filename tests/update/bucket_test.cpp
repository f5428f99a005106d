#include "update/bucket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "tests/common/temp_dir.h"
#include "update/update_decision.h"

namespace qv::update {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 2,000 master folders, each with the bucket its first updater made: a
// roll-out of version 7 to 10 % reaches 8 to 12 % of them, raising it to
// 50 % keeps every one of those, and version 8 at 10 % reaches another
// tenth rather than the same machines.
TEST(BucketTest, ASharePicksItsPartOfTheClientsAndRaisingItKeepsThem) {
  qv::testing::TempDir dir;
  constexpr int kClients = 2000;
  std::vector<uint64_t> buckets;
  for (int i = 0; i < kClients; ++i) {
    std::string master = dir.path() + "/m" + std::to_string(i);
    fs::create_directory(master);
    chmod(master.c_str(), 0755);
    std::optional<uint64_t> bucket = ReadOrMakeBucket(master);
    ASSERT_TRUE(bucket) << master;
    // Made once: a later updater reads the same number.
    ASSERT_EQ(ReadOrMakeBucket(master), bucket);
    buckets.push_back(*bucket);
  }
  auto reached = [&](int64_t version, int share) {
    std::set<int> in;
    for (int i = 0; i < kClients; ++i) {
      if (BucketInShare(buckets[i], ReleaseRole::kApplication, version, share)) in.insert(i);
    }
    return in;
  };
  std::set<int> ten = reached(7, 10);
  EXPECT_GE(ten.size(), kClients * 8 / 100);
  EXPECT_LE(ten.size(), kClients * 12 / 100);
  std::set<int> fifty = reached(7, 50);
  EXPECT_GE(fifty.size(), kClients * 45 / 100);
  EXPECT_LE(fifty.size(), kClients * 55 / 100);
  for (int i : ten) EXPECT_TRUE(fifty.count(i)) << "client " << i << " left the roll-out";
  EXPECT_TRUE(reached(7, 0).empty());
  EXPECT_EQ(reached(7, 100).size(), static_cast<size_t>(kClients));
  // The next version's first tenth is mostly others.
  std::set<int> next = reached(8, 10);
  size_t again = 0;
  for (int i : next) again += ten.count(i);
  EXPECT_LT(again, next.size() / 3) << "the same clients go first for every version";
}

TEST(BucketTest, TwoUpdatersAtOnceKeepOneNumber) {
  qv::testing::TempDir dir;
  const std::string master = dir.path();
  chmod(master.c_str(), 0755);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      char go;
      if (read(ready[0], &go, 1) != 1) _exit(2);
      _exit(ReadOrMakeBucket(master) ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(ready[0]);
  ASSERT_EQ(write(ready[1], "gggggggg", 8), 8);
  close(ready[1]);
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string kept = Slurp(master + "/" + kBucketFile);
  EXPECT_EQ(ReadOrMakeBucket(master), std::stoull(kept.substr(7)));
  for (const auto& e : fs::directory_iterator(master)) {
    EXPECT_EQ(e.path().filename(), kBucketFile) << "a scratch file is left";
  }
}

// A bucket another user planted (to pull this machine into an early
// roll-out, or keep it out of one) is refused and not replaced; so is a
// file that is not a bucket.
TEST(BucketTest, APlantedOrBrokenBucketIsRefused) {
  qv::testing::TempDir dir;
  const std::string master = dir.path();
  chmod(master.c_str(), 0755);
  const std::string path = master + "/" + kBucketFile;
  for (const char* text : {"bucket\n", "bucket 12", "bucket -3\n", "bucket 0012\n", "12\n"}) {
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_EQ(ReadOrMakeBucket(master), std::nullopt) << text;
    EXPECT_EQ(Slurp(path), text);
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  std::ofstream(path, std::ios::trunc) << "bucket 5\n";
  ASSERT_EQ(chown(path.c_str(), 65534, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(ReadOrMakeBucket(master), std::nullopt);
  EXPECT_EQ(Slurp(path), "bucket 5\n");
  EXPECT_FALSE(BucketInShare(std::nullopt, ReleaseRole::kApplication, 7, 99));
  EXPECT_TRUE(BucketInShare(std::nullopt, ReleaseRole::kApplication, 7, 100));
}

// The decision against one bucket inside and one outside a share.
TEST(BucketTest, TheDecisionInstallsOnlyInsideTheShare) {
  uint64_t inside = 0, outside = 0;
  for (uint64_t b = 1; !inside || !outside; ++b) {
    (BucketInShare(b, ReleaseRole::kApplication, 3, 30) ? inside : outside) = b;
  }
  Release r;
  r.appName = "Hello";
  r.serial = 5;
  r.expires = 1900000000;
  r.entries = {{ReleaseRole::kApplication, "Hello", 3, 1, 100, {}, "a"}};
  struct Case {
    const char* what;
    int share;
    int64_t critical;
    int64_t installed;
    std::optional<uint64_t> bucket;
    bool installs;
    const char* says;
  };
  const Case cases[] = {
      {"inside", 30, 0, 2, inside, true, "this one among them"},
      {"outside", 30, 0, 2, outside, false, "not among them yet"},
      {"no bucket", 30, 0, 2, std::nullopt, false, "not among them yet"},
      {"halted", 0, 0, 2, inside, false, "offered to 0 %"},
      {"halted, installed already", 0, 0, 3, inside, false, "not above 3"},
      {"critical for the installed version", 30, 3, 2, outside, true,
       "critical for versions below 3"},
      // A halt stops a critical release too.
      {"halted though critical", 0, 3, 2, inside, false, "offered to 0 %"},
      {"critical, but not for it", 30, 2, 2, outside, false, "not among them yet"},
      {"everyone", 100, 0, 2, std::nullopt, true, "names application Hello 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    r.rollout.share[0] = c.share;
    r.rollout.critical = c.critical;
    InstalledVersions installed;
    installed.application = c.installed;
    installed.bucket = c.bucket;
    UpdatePlan plan = DecideUpdate(r, "Hello", "R", 1800000000, 0, installed);
    EXPECT_TRUE(plan.trusted);
    EXPECT_EQ(plan.install.size(), c.installs ? 1u : 0u);
    std::string lines;
    for (const std::string& line : plan.lines) lines += line;
    EXPECT_NE(lines.find(c.says), std::string::npos) << lines;
  }
}

// A runtime that comes with an application version at the same share
// reaches exactly the machines the application does.
TEST(BucketTest, WhatComesWithAVersionReachesTheSameMachines) {
  Release r;
  r.appName = "Hello";
  r.serial = 5;
  r.expires = 1900000000;
  r.entries = {{ReleaseRole::kApplication, "Hello", 3, 1, 100, {}, "a"},
               {ReleaseRole::kRuntime, "R", 18, 0, 100, {}, "r"}};
  r.rollout.share[0] = 30;
  r.rollout.share[2] = 30;
  int reached = 0;
  for (uint64_t bucket = 1; bucket <= 200; ++bucket) {
    InstalledVersions installed;
    installed.application = 2;
    installed.runtime = 17;
    installed.bucket = bucket;
    UpdatePlan plan = DecideUpdate(r, "Hello", "R", 1800000000, 0, installed);
    ASSERT_TRUE(plan.install.size() == 0 || plan.install.size() == 2) << bucket;
    reached += plan.install.empty() ? 0 : 1;
  }
  EXPECT_GT(reached, 30);
  EXPECT_LT(reached, 90);
}

}  // namespace
}  // namespace qv::update
