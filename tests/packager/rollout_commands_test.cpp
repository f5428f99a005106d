// packager rollout and packager pull on a site laid out on the spot (the
// release file written with the site's own key, archives of any bytes):
// each change is the same archives under a release file re-signed with the
// serial one higher, and every command line that cannot be carried out says
// why and leaves the release file as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "integrity/signing.h"
#include "packager/jdk/jdk.h"
#include "packager/site/site_release.h"
#include "tests/common/temp_dir.h"
#include "tests/packager/built_packager.h"
#include "update/release_file.h"

namespace qv::packager {
namespace {

namespace fs = std::filesystem;
using update::ReleaseRole;

class RolloutCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = dir_.path();
    site_ = work_ + "/site";
    fs::create_directories(site_);
    std::string output, error;
    for (const char* key : {"site", "other"}) {
      ASSERT_TRUE(RunTool({Packager(), "keygen", "--private", work_ + "/" + key + ".key",
                           "--public", work_ + "/" + key + ".pub", "--bits", "1040"},
                          "", output, error))
          << error;
    }
    key_ = ReadPrivateKeyFile(work_ + "/site.key", &error);
    ASSERT_TRUE(key_) << error;
    // Versions 1 and 2 of the application; the release offers 2.
    update::Release r;
    r.appName = "Hello";
    r.serial = 100;
    r.expires = 1900000000;
    for (int version : {1, 2}) {
      update::ReleaseEntry app;
      app.role = ReleaseRole::kApplication;
      app.name = "Hello";
      app.version = version;
      app.minVersion = 1;
      std::string file = site_ + "/Quvelta-Hello-" + std::to_string(version) + "-archive.p2.l2";
      std::ofstream(file) << "archive of version " << version;
      ASSERT_TRUE(DescribeSiteArchive(file, app, error)) << error;
      if (version == 1) first_ = app;
      r.entries = {app};
    }
    ASSERT_TRUE(WriteSiteRelease(r, site_, *key_, error)) << error;
  }

  // Runs a command on the site; true when it ended with 0.
  bool Site(const char* command, std::vector<std::string> more, std::string& output,
            const std::string& key = "site") {
    std::vector<std::string> argv = {Packager(),   command, "--out", site_,
                                     "--app-name", "Hello", "--key", work_ + "/" + key + ".key"};
    argv.insert(argv.end(), more.begin(), more.end());
    std::string error;
    return RunTool(argv, "", output, error);
  }

  update::Release Served() {
    std::string text = Slurp(ReleasePath());
    update::Release r;
    std::string error;
    EXPECT_TRUE(update::ReadRelease({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                                    key_.get(), r, error))
        << error;
    return r;
  }

  std::string ReleasePath() { return site_ + "/" + update::ReleaseFileName("Hello"); }

  qv::testing::TempDir dir_;
  std::string work_;
  std::string site_;
  RsaKeyPtr key_;
  update::ReleaseEntry first_;
};

TEST_F(RolloutCommandsTest, EachChangeIsTheNextSerialOverTheSameArchives) {
  std::string output;
  ASSERT_TRUE(Site("rollout", {"--share", "10", "--role", "application"}, output)) << output;
  EXPECT_NE(output.find("application Hello 2 offered to 10 % of the clients (serial 101)"),
            std::string::npos)
      << output;
  EXPECT_EQ(Served().rollout.ShareOf(ReleaseRole::kApplication), 10);
  // Without --role: every role still rolled out.
  ASSERT_TRUE(Site("rollout", {"--halt"}, output)) << output;
  EXPECT_NE(output.find(", halted (serial 102)"), std::string::npos) << output;
  ASSERT_TRUE(Site("rollout", {"--share", "100"}, output)) << output;
  update::Release all = Served();
  EXPECT_EQ(all.serial, 103);
  EXPECT_EQ(all.formatVersion, 1);

  // Pulling the offered version offers the one below it, to everyone.
  ASSERT_TRUE(Site("rollout", {"--share", "40", "--role", "application"}, output)) << output;
  ASSERT_TRUE(Site("pull", {"--app-version", "2"}, output)) << output;
  update::Release pulled = Served();
  EXPECT_EQ(pulled.serial, 105);
  EXPECT_EQ(pulled.rollout.pulled, std::vector<int64_t>{2});
  EXPECT_EQ(pulled.rollout.ShareOf(ReleaseRole::kApplication), 100);
  const update::ReleaseEntry& back = pulled.entries[0];
  EXPECT_EQ(back.version, 1);
  EXPECT_EQ(back.file, first_.file);
  EXPECT_EQ(back.length, first_.length);
  EXPECT_EQ(back.digest, first_.digest);
  EXPECT_EQ(Slurp(site_ + "/Quvelta-Hello-2-archive.p2.l2"), "archive of version 2");
}

TEST_F(RolloutCommandsTest, WhatCannotBeDoneSaysWhyAndChangesNothing) {
  std::string output;
  struct Case {
    const char* what;
    const char* command;
    std::vector<std::string> more;
    const char* key;
    const char* says;
  };
  const Case cases[] = {
      {"no share", "rollout", {}, "site", "give either --share P or --halt"},
      {"share and halt", "rollout", {"--share", "5", "--halt"}, "site", "either --share"},
      {"share above 100", "rollout", {"--share", "101"}, "site", "must be 0 to 100"},
      {"share with a percent", "rollout", {"--share", "5%"}, "site", "must be 0 to 100"},
      {"all at 100 already", "rollout", {"--share", "50"}, "site", "give --role"},
      {"a role without archive",
       "rollout",
       {"--share", "5", "--role", "runtime"},
       "site",
       "names no runtime"},
      {"another key",
       "rollout",
       {"--share", "5", "--role", "application"},
       "other",
       "signature is not valid for the key"},
      {"pull of nothing", "pull", {}, "site", "missing --app-version"},
      {"pull of 0", "pull", {"--app-version", "0"}, "site", "above 0"},
      {"pull above the offered", "pull", {"--app-version", "3"}, "site", "never published here"},
      {"expiry out of range",
       "pull",
       {"--app-version", "1", "--expires-in", "0"},
       "site",
       "--expires-in must be 1 to 3650 days"},
  };
  const std::string before = Slurp(ReleasePath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Site(c.command, c.more, output, c.key));
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_EQ(Slurp(ReleasePath()), before);
  }
  // Pulled twice, and the last version a client could go back to.
  ASSERT_TRUE(Site("pull", {"--app-version", "1"}, output)) << output;
  const std::string once = Slurp(ReleasePath());
  EXPECT_FALSE(Site("pull", {"--app-version", "1"}, output));
  EXPECT_NE(output.find("pulled already"), std::string::npos) << output;
  EXPECT_FALSE(Site("pull", {"--app-version", "2"}, output));
  EXPECT_NE(output.find("holds no archive of Hello below 2 that is not pulled"), std::string::npos)
      << output;
  EXPECT_EQ(Slurp(ReleasePath()), once);
}

}  // namespace
}  // namespace qv::packager
