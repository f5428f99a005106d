// Online wrappers: the runtime from a real nginx on loopback serving a
// published runtime, the version file's limits, a missing file, a stalled
// server, and a runtime found on the system that the component's
// compatibility class accepts or refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "packager/bundle/wrap.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_dir.h"
#include "tests/wrapper/wrapper_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class WrapperOnlineTest : public WrapperTest {
 protected:
  void SetUp() override {
    WrapperTest::SetUp();
    if (IsSkipped()) return;
    root_ = dir_ / "www";
    fs::create_directories(root_);
    fs::create_directories(dir_ / "nginx");
  }

  // What an update server serves for a runtime, as the packager publishes
  // it: the version file and the archive it names.
  void Publish(const std::string& version) {
    packager::PublishOptions options;
    options.runtime = SharedInputs().runtimeArchive;
    options.jreName = "Mac64JRE";
    options.version = version;
    options.outFolder = root_;
    options.signingKey = SharedInputs().key;
    std::string error;
    ASSERT_TRUE(packager::PublishRuntime(options, error)) << error;
  }

  WrapperRecipe Online(const std::string& updateUrl) {
    WrapperRecipe recipe;
    recipe.appVersion = "";
    recipe.jreVersion = "";
    recipe.skipSystemJre = "1";
    recipe.updateUrl = updateUrl;
    return recipe;
  }

  std::string root_;
};

TEST_F(WrapperOnlineTest, RuntimeFromTheUpdateServer) {
  Publish("123");
  testsupport::NginxServer nginx(root_, dir_ / "nginx");
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  // Without the final "/": the wrapper adds it.
  Bundle b = Make(Online(nginx.Url("")));
  RunResult r = RunWrapper(b);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Exists(master_ + "/Quvelta-Mac64JRE-123-complete/bin/java"));
  EXPECT_TRUE(Exists(master_ + "/Quvelta-Mac64JRE-123-complete.plugin"));
  EXPECT_EQ(ReadFile(master_ + "/Quvelta-Mac64JRE-123-complete/lib/security/cacerts"),
            kComponentCacerts);
  EXPECT_TRUE(
      Contains(r.log, "[Extractor] Online installer - no stored JRE. Skipping system JRE.\n"));
  EXPECT_TRUE(Contains(r.log, "[JREDownload] JRE Version is 123\n"));
  EXPECT_TRUE(Contains(r.log, "[Extractor] Online installer - no app to extract\n"));
  EXPECT_EQ(ReadFile(master_ + "/Quvelta-Quvelta-7-complete/Quvelta-Mac64JRE-version.txt"),
            "123\n");
  std::optional<Report> report = WaitForReport(b.report);
  ASSERT_TRUE(report);
  EXPECT_EQ(Value(*report, "prop.qvstat_app_dir"), master_ + "/Quvelta-Quvelta-7-complete");

  std::string access = ReadFile(dir_ / "nginx/nginx-access.log");
  EXPECT_TRUE(std::regex_search(
      access, std::regex("GET /Quvelta-Mac64JRE-version\\.txt\\?time=[0-9]{13} ")))
      << access;
  EXPECT_TRUE(Contains(access, "GET /Quvelta-Mac64JRE-123-archive.p2.l2 "));
}

TEST_F(WrapperOnlineTest, VersionFileLimitsAndMissingFiles) {
  testsupport::NginxServer nginx(root_, dir_ / "nginx");
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  const std::string v18(18, '7');
  const std::string v19(19, '7');
  const std::string refused =
      "[JREDownload] The version file is not a version (1 to 18 digits); refused\n";
  struct Case {
    const char* name;
    std::string versionFile;  // "" : none on the server
    bool archive;
    int status;
    std::string says;
    std::string after = "\n";  // what follows the version
  } cases[] = {
      {"18 digits", v18, true, 0, "[JREDownload] JRE Version is " + v18 + "\n"},
      {"without a line feed", "125", true, 0, "[JREDownload] JRE Version is 125\n", ""},
      // A version is digits and nothing else: no words after it, no query
      // for the archive's URL, no escape sequences for the terminal, and a
      // server that sends megabytes is stopped after a few dozen bytes.
      {"19 digits", v19, false, 1, refused},
      {"words after the version", "125", false, 1, refused, " trailing words\n"},
      {"a version and then 8 MB", "125", false, 1,
       "[JREDownload] Failed to download JRE version file\n", "\n" + std::string(8 << 20, 'x')},
      {"a query in the archive's URL", "1?a=", false, 1, refused},
      {"an escape sequence", "\x1b[31m1", false, 1, refused},
      {"a version that names another folder", "../../x", false, 1, refused},
      // A missing file ends the run whether the download reports the error
      // page as a failure or hands it on as an archive that cannot verify.
      {"no version file", "", false, 1, ""},
      {"no archive", "124", false, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLibrary();
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (c.archive) Publish(c.versionFile);
    // Texts the packager would not publish, and words after the version.
    if (!c.versionFile.empty()) {
      WriteFile(root_ + "/Quvelta-Mac64JRE-version.txt", c.versionFile + c.after);
    }
    Bundle b = Make(Online(nginx.Url("")));
    RunResult r = RunWrapper(b);
    EXPECT_EQ(r.status, c.status) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    if (c.says.empty()) {
      EXPECT_TRUE(Contains(r.out, "[JREDownload] Failed to download JRE version file\n") ||
                  Contains(r.out, "[JREDownload] Failed to download and extract JRE archive.\n") ||
                  Contains(r.out, "[Unarchiver] ERROR - unable to verify signature"))
          << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    } else {
      EXPECT_TRUE(Contains(r.out, c.says));
    }
    bool installed = false;
    for (const std::string& e : Entries(master_)) {
      if (e.rfind("Quvelta-Mac64JRE-", 0) == 0) installed = true;
    }
    EXPECT_EQ(installed, c.status == 0);
    std::error_code ec;
    uintmax_t kept =
        fs::file_size(master_ + "/Quvelta-Quvelta-7-complete/Quvelta-Mac64JRE-version.txt", ec);
    if (!ec) {
      EXPECT_LE(kept, 19u);
    }
  }
}

TEST_F(WrapperOnlineTest, StalledServerEndsTheRun) {
  testsupport::FaultServer server;
  server.Serve("/Quvelta-Mac64JRE-version.txt", "125\n");
  std::string archive = ReadFile(SharedInputs().runtimeArchive);
  server.StallAfter("/Quvelta-Mac64JRE-125-archive.p2.l2", archive, archive.size() / 3);
  ASSERT_TRUE(server.Start());
  WrapperRecipe recipe = Online(server.Url("/"));
  recipe.testBuild = true;  // reads the knob below
  Bundle b = Make(recipe);
  // Every try stalls: the retries and their pauses, a tenth as long.
  RunOptions options;
  options.env = {"QV_DOWNLOAD_TIME_SCALE=0.1"};
  RunResult r = RunWrapper(b, {}, options);
  EXPECT_EQ(r.status, 1) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  for (const std::string& e : Entries(master_)) EXPECT_NE(e.rfind("Quvelta-Mac64JRE-", 0), 0u) << e;
  EXPECT_FALSE(Exists(b.report));
}

TEST_F(WrapperOnlineTest, NoKeyNoDownload) {
  Publish("123");
  testsupport::NginxServer nginx(root_, dir_ / "nginx");
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  WrapperRecipe recipe = Online(nginx.Url(""));
  recipe.publicKeyHex = "";
  // Unsigned archives pass without a key; a downloaded runtime must not.
  std::string component =
      MakeArchive(SharedInputs().dir + "/component", dir_ / "unsigned.p2.l2", Signing::kUnsigned);
  recipe.entries = {{2, EntryFile(dir_ / "e3", 0, "component.p2.l2", component)}};
  Bundle b = Make(recipe);
  RunResult r = RunWrapper(b);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.out, "[JREDownload] No public key to verify a downloaded JRE"));
  EXPECT_FALSE(Contains(ReadFile(dir_ / "nginx/nginx-access.log"), "archive.p2.l2"));
}

// A runtime home on the search path, as a system runtime is.
std::string SystemRuntime(const std::string& where) {
  std::string home = where + "/jdk";
  fs::create_directories(where);
  if (system(("cp -a '" + SharedInputs().dir + "/runtime/Contents/Home' '" + home + "'").c_str()) !=
      0) {
    return "";
  }
  if (!Exists(home + "/bin/unpack200")) {
    // The search wants the tool of a runtime that can unpack pack200 files;
    // it is not run on this path.
    WriteFile(home + "/bin/unpack200", "#!/bin/sh\nexit 1\n");
    fs::permissions(home + "/bin/unpack200", fs::perms::owner_all, fs::perm_options::add);
  }
  return home;
}

TEST_F(WrapperOnlineTest, SystemRuntimeAcceptedOrRefusedByTheCompatibilityClass) {
  std::string home = SystemRuntime(dir_ / "system");
  ASSERT_FALSE(home.empty());
  std::string path = "PATH=" + home + "/bin:" + std::string(getenv("PATH"));
  Publish("123");
  testsupport::NginxServer nginx(root_, dir_ / "nginx");
  ASSERT_TRUE(nginx.Start()) << nginx.error();

  // Accepted: copied as the runtime of version 00000000000.
  WrapperRecipe recipe = Online(nginx.Url(""));
  recipe.skipSystemJre = "";
  recipe.requiredJavaVersion = "0";
  std::string compatReport = dir_ / "compat.txt";
  recipe.params = {{"compat_report", compatReport}};
  Bundle b = Make(recipe);
  RunOptions options;
  options.env = {path};
  RunResult r = RunWrapper(b, {}, options);
  ASSERT_EQ(r.status, 0) << r.out;
  std::optional<Report> compat = WaitForReport(compatReport, 5);
  ASSERT_TRUE(compat);
  EXPECT_EQ(Value(*compat, "jreName"), home + "/bin/java");
  EXPECT_TRUE(Contains(r.out, "[JRESearch] JRE is valid, copying...\n"));
  const std::string copied = "Quvelta-Mac64JRE-00000000000-complete";
  EXPECT_TRUE(Exists(master_ + "/" + copied + "/bin/java"));
  EXPECT_TRUE(Exists(master_ + "/" + copied + ".plugin"));
  EXPECT_FALSE(Contains(r.out, "-Xshare:dump"));
  EXPECT_FALSE(Contains(ReadFile(dir_ / "nginx/nginx-access.log"), "archive.p2.l2"));
  std::optional<Report> report = WaitForReport(b.report);
  ASSERT_TRUE(report);

  // Refused: the runtime comes from the server instead.
  ClearLibrary();
  recipe.params = {{"compat_answer", "3"}};
  Bundle refused = Make(recipe);
  fs::remove(refused.report);
  r = RunWrapper(refused, {}, options);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "[JRESearch] JRE failed compatibility test\n"));
  EXPECT_FALSE(Exists(master_ + "/" + copied));
  EXPECT_TRUE(Exists(master_ + "/Quvelta-Mac64JRE-123-complete/bin/java"));
  ASSERT_TRUE(WaitForReport(refused.report));
}

}  // namespace
}  // namespace qv::wrappertest
