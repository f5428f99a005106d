// Delta updates for real: a site made by "packager publish" (which writes a
// delta from each earlier version and the signed delta list) served by
// nginx, and bundles of version 1 started in the sandbox. Versions 1 -> 2
// -> 3 arrive as deltas, each version folder equal to a clean install of
// the same version (files, modes, bytes), and the application starts.
// Then each way a delta can fail ends with the right version installed
// from the full archive and a log line that says why.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>

#include "delta/delta_writer.h"
#include "integrity/signing.h"
#include "packager/site/site_release.h"
#include "tests/update/folder_snapshot.h"
#include "tests/update/update_fixture.h"
#include "update/delta_list.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

// The bytes each "[Update] Taking the delta" line names, in order.
std::vector<std::string> DeltaBytes(const std::string& logs) {
  std::vector<std::string> out;
  std::regex line(
      R"(Taking the delta of (.*) from version (\d+) \((\d+) bytes, the full archive (\d+)\))");
  for (std::sregex_iterator it(logs.begin(), logs.end(), line), end; it != end; ++it) {
    out.push_back((*it)[1].str() + " from " + (*it)[2].str() + ": " + (*it)[3].str() + " of " +
                  (*it)[4].str() + " bytes");
  }
  return out;
}

class DeltaUpdateTest : public UpdateTest {
 public:
  std::string Folder(const std::string& version) {
    return Master() + "/Quvelta-Hello-" + version + "-complete";
  }

  // The version folder a first install of a bundle of `version` leaves,
  // in a master folder of its own that is removed again.
  std::map<std::string, std::string> CleanInstall(const std::string& version) {
    if (clean_.count(version)) return clean_[version];
    std::string kept = Master() + ".kept";
    if (fs::exists(Master())) fs::rename(Master(), kept);
    std::string bundle = "dist/Clean" + version + ".app";
    std::vector<std::string> args = {"wrap", "--out", bundle, "--skip-system-jre"};
    for (const std::string& a : AppArgs(version)) args.push_back(a);
    Must(Packager(), args);
    StartRuns(version, bundle);
    clean_[version] = Snapshot(Folder(version));
    fs::remove_all(Master());
    if (fs::exists(kept)) fs::rename(kept, Master());
    return clean_[version];
  }

  std::map<std::string, std::map<std::string, std::string>> clean_;
};

TEST_F(DeltaUpdateTest, VersionsOneToThreeArriveAsDeltas) {
  Publish("1");
  WrapV1(false);
  StartRuns("1");
  WaitForUpdaters(1);
  EXPECT_FALSE(fs::exists(work_ + "/site/Quvelta-Hello-deltas.txt"));

  Publish("2");
  EXPECT_TRUE(fs::exists(work_ + "/site/Quvelta-Hello-1-2-delta.xz"));
  StartRuns("1");
  std::string logs = WaitForUpdaters(2);
  EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 2 from its delta")) << logs;
  StartRuns("2");
  WaitForUpdaters(3);

  // Version 3 comes with a new component, which arrives as a delta too
  // (the launch properties starts leave in its folder are no change).
  Publish("3", {"--component-version", "2"});
  EXPECT_TRUE(fs::exists(work_ + "/site/Quvelta-Quvelta-1-2-delta.xz"));
  EXPECT_TRUE(fs::exists(work_ + "/site/Quvelta-Hello-1-3-delta.xz"));
  EXPECT_TRUE(fs::exists(work_ + "/site/Quvelta-Hello-2-3-delta.xz"));
  StartRuns("2");
  logs = WaitForUpdaters(4);
  EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 3 from its delta")) << logs;
  EXPECT_TRUE(Contains(logs, "[Update] Installed component Quvelta 2 from its delta")) << logs;
  EXPECT_FALSE(Contains(logs, "Taking the full archive")) << logs;
  std::vector<std::string> fetched = DeltaBytes(logs);
  ASSERT_EQ(fetched.size(), 3u) << logs;
  for (const std::string& f : fetched) printf("fetched %s\n", f.c_str());

  std::map<std::string, std::string> two = Snapshot(Folder("2"));
  std::map<std::string, std::string> three = Snapshot(Folder("3"));
  StartRuns("3");
  // Its updater ends before the master folder is set aside.
  WaitForUpdaters(5);
  EXPECT_EQ(MasterEntries("QuveltaTemp-"), std::vector<std::string>{});
  EXPECT_EQ(two, CleanInstall("2"));
  EXPECT_EQ(three, CleanInstall("3"));
}

// Each row spoils one thing after version 2 is published; version 1 is
// installed and still starts, and the updater installs `want` from the full
// archive, saying `why`.
TEST_F(DeltaUpdateTest, EveryFailedDeltaFallsBackToTheFullArchive) {
  const std::string site = work_ + "/site";
  auto spoilFile = [&](const std::function<void(const std::string&)>& spoil) {
    return [=, this] { spoil(site + "/Quvelta-Hello-1-2-delta.xz"); };
  };
  struct Case {
    const char* name;
    // The publishes after version 1: each version with its extra options.
    std::vector<std::pair<std::string, std::vector<std::string>>> publish;
    std::function<void()> spoil;
    std::string want;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"the installed version changed by hand",
       {{"2", {}}},
       [&] { std::ofstream(Folder("1") + "/notes.txt") << "mine"; },
       "2",
       "Taking the full archive of application Hello 2: the installed version differs from the "
       "delta's base: notes.txt was added"},
      {"a delta cut short",
       {{"2", {}}},
       spoilFile([](const std::string& f) { fs::resize_file(f, fs::file_size(f) / 2); }),
       "2",
       "Taking the full archive of application Hello 2: its delta could not be had"},
      {"a delta with a wrong digest",
       {{"2", {}}},
       spoilFile([](const std::string& f) {
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(100);
         io.put('\x5a');
       }),
       "2",
       "Taking the full archive of application Hello 2: its delta could not be had"},
      {"a delta of another version, signed and listed",
       {{"2", {}}},
       [&] {
         // Version 2's files as a delta to version 3, under the name and in
         // the list of the delta to version 2.
         std::string error;
         RsaKeyPtr key = ReadPrivateKeyFile(work_ + "/app.key", &error);
         ASSERT_TRUE(key) << error;
         std::string file = site + "/Quvelta-Hello-1-2-delta.xz";
         ASSERT_TRUE(
             delta::MakeDelta(Folder("1"), Folder("1"), {"application", "Hello", 1, 3}, *key, file)
                 .ok());
         std::string listPath = site + "/Quvelta-Hello-deltas.txt";
         std::string text = Slurp(listPath);
         update::DeltaList list;
         ASSERT_TRUE(
             update::ParseDeltaListBody(text.substr(0, text.rfind("signature ")), list, error))
             << error;
         update::ReleaseEntry described;
         ASSERT_TRUE(packager::DescribeSiteArchive(file, described, error)) << error;
         list.entries.at(0).length = described.length;
         list.entries.at(0).digest = described.digest;
         std::string body = update::DeltaListBody(list, error);
         auto signature = SignArchiveDigest(*update::ReleaseBodyDigest(body), *key, &error);
         std::ofstream(listPath, std::ios::trunc) << update::ReleaseText(body, *signature);
       },
       "2",
       "Taking the full archive of application Hello 2: the delta is of application Hello 1 to "
       "3, not of application Hello 1 to 2"},
      {"a delta made from a version this machine does not have",
       {{"2", {"--deltas", "0"}}, {"3", {"--deltas", "1"}}},
       nullptr,
       "3",
       "No delta of application Hello 3 from the installed version 1: taking the full archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> clean = CleanInstall(c.want);
    fs::remove_all(Master());
    fs::remove_all(site);
    fs::create_directories(site);
    Publish("1");
    WrapV1(false);
    StartRuns("1");
    WaitForUpdaters(1);
    for (const auto& [version, extra] : c.publish) Publish(version, extra);
    if (c.spoil) c.spoil();
    if (HasFatalFailure()) return;
    StartRuns("1");
    std::string logs = WaitForUpdaters(2);
    EXPECT_TRUE(Contains(logs, c.why)) << logs;
    EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello " + c.want + " as")) << logs;
    EXPECT_EQ(MasterEntries("QuveltaTemp-"), std::vector<std::string>{});
    fs::remove(Folder("1") + "/notes.txt");
    EXPECT_EQ(Snapshot(Folder(c.want)), clean);
    StartRuns(c.want);
    // Its updater ends before the next row starts anew.
    WaitForUpdaters(3);
  }
}

}  // namespace
}  // namespace qv::wrappertest
