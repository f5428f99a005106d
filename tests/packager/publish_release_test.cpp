// packager publish --app-name, through the built packager: each publish
// adds its version to the site and keeps what the site holds, the release
// file names every archive with the length and digest it has, its serial
// grows, and a publish that would go back (a version not above the site's,
// another key's site) changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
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

// The tools that build the test jar come from this folder, so the tests need a JDK there.
constexpr char kJdkBin[] = "/usr/lib/jvm/java-17-openjdk-amd64/bin/";

// Every test gets its own temporary folder with a jar, two key pairs and a site that is empty at
// first. The site carries the state: each Publish call in a test builds on what the calls before
// it left there, so their order matters.
class PublishReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = dir_.path();
    fs::create_directories(work_ + "/libs");
    // The stream is a temporary, closed at the end of this statement, so the source is complete on
    // disk before javac reads it.
    std::ofstream(work_ + "/Hello.java")
        << "public class Hello { public static void main(String[] a) {} }";
    Must({std::string(kJdkBin) + "javac", "-J-XX:-UsePerfData", "-d", work_ + "/classes",
          work_ + "/Hello.java"});
    Must({std::string(kJdkBin) + "jar", "-J-XX:-UsePerfData", "--create", "--file",
          work_ + "/libs/hello.jar", "--main-class", "Hello", "-C", work_ + "/classes", "."});
    // Key "one" signs by default; "two" is there to try a publish into a site that belongs to
    // another key.
    for (const char* key : {"one", "two"}) {
      Must({Packager(), "keygen", "--private", work_ + "/" + key + ".key", "--public",
            work_ + "/" + key + ".pub", "--bits", "1040"});
    }
  }

  // A failed ASSERT only leaves this function: the test is marked as failed, but the caller goes
  // on with its next step.
  void Must(const std::vector<std::string>& argv) {
    std::string output, error;
    ASSERT_TRUE(RunTool(argv, "", output, error)) << error;
  }

  // One publish of version `version` into the site; true when it exited
  // with 0, its output in `output`.
  bool Publish(const std::string& version, std::vector<std::string> extra, std::string& output,
               const std::string& key = "one") {
    std::vector<std::string> argv = {Packager(),
                                     "publish",
                                     "--input",
                                     work_ + "/libs",
                                     "--main-jar",
                                     "hello.jar",
                                     "--app-name",
                                     "Hello World",
                                     "--app-version",
                                     version,
                                     "--key",
                                     work_ + "/" + key + ".key",
                                     "--modules",
                                     "java.base",
                                     "--preset",
                                     "0",
                                     "--runtime-cache",
                                     work_ + "/cache",
                                     "--quiet",
                                     "--out",
                                     site()};
    // The extra options come after the fixed ones. The runtime cache is shared by all publishes of
    // a test and lies outside the site.
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string error;
    bool ok = RunTool(argv, "", output, error);
    // On failure the error text joins the output, so a caller finds the packager's message in the
    // same string either way.
    if (!ok) output += error;
    return ok;
  }

  std::string site() const { return work_ + "/site"; }
  // The release file keeps the space of the application name, while the archive names have an
  // underscore there: "Quvelta-Hello_World-1-archive.p2.l2".
  std::string releasePath() const { return site() + "/Quvelta-Hello World-release.txt"; }

  // Reads the site's release file and checks it with key "one", so it suits only a site which that
  // key signed. A file that does not pass fails the test here, not in the caller's comparisons.
  update::Release Release() {
    std::string error;
    RsaKeyPtr key = ReadPrivateKeyFile(work_ + "/one.key", &error);
    std::string text = Slurp(releasePath());
    update::Release release;
    EXPECT_TRUE(update::ReadRelease({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                                    key.get(), release, error))
        << error;
    return release;
  }

  // Every entry's length and digest are those of its file in the site.
  void ExpectEntriesMatchFiles(const update::Release& release) {
    for (const update::ReleaseEntry& e : release.entries) {
      SCOPED_TRACE(e.file);
      std::string path = site() + "/" + e.file;
      ASSERT_TRUE(fs::exists(path));
      // Both values are taken afresh from the file on disk, so an entry that still describes an
      // older archive of the same name would be caught.
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), e.length);
      std::string error;
      EXPECT_EQ(MixedDigestOfFile(path, &error), e.digest) << error;
    }
  }

  qv::testing::TempDir dir_;
  std::string work_;
};

TEST_F(PublishReleaseTest, EachPublishAddsItsVersionAndKeepsTheSite) {
  std::string out;
  ASSERT_TRUE(Publish("1", {}, out)) << out;
  EXPECT_NE(out.find("(Hello World 1, serial "), std::string::npos) << out;
  update::Release first = Release();
  ASSERT_EQ(first.entries.size(), 3u);
  EXPECT_EQ(first.appName, "Hello World");
  EXPECT_EQ(first.entries[0].version, 1);
  EXPECT_EQ(first.entries[0].file, "Quvelta-Hello_World-1-archive.p2.l2");
  EXPECT_EQ(first.Find(update::ReleaseRole::kComponent)->name, "Quvelta");
  EXPECT_EQ(first.Find(update::ReleaseRole::kRuntime)->version, 17);
  EXPECT_EQ(Slurp(site() + "/Quvelta-Mac64JRE-version.txt"), "17\n");
  int64_t now = time(nullptr);
  EXPECT_NEAR(first.expires, now + 28 * 86400, 600);
  ExpectEntriesMatchFiles(first);

  ASSERT_TRUE(Publish("2", {"--expires-in", "3"}, out)) << out;
  update::Release second = Release();
  EXPECT_GT(second.serial, first.serial);
  EXPECT_NEAR(second.expires, now + 3 * 86400, 600);
  EXPECT_EQ(second.entries[0].version, 2);
  // The component and runtime were not asked for again: the same entries.
  EXPECT_EQ(second.entries[1].digest, first.entries[1].digest);
  EXPECT_EQ(second.entries[2].digest, first.entries[2].digest);
  EXPECT_TRUE(fs::exists(site() + "/" + first.entries[0].file));
  ExpectEntriesMatchFiles(second);

  ASSERT_TRUE(Publish("3",
                      {"--component-version", "4", "--mirror", "https://cdn.example.com/hw/",
                       "--mirror", "http://127.0.0.1:8081/"},
                      out))
      << out;
  update::Release third = Release();
  EXPECT_EQ(third.mirrors,
            (std::vector<std::string>{"https://cdn.example.com/hw/", "http://127.0.0.1:8081/"}));
  EXPECT_EQ(third.Find(update::ReleaseRole::kComponent)->version, 4);
  EXPECT_EQ(third.Find(update::ReleaseRole::kComponent)->file, "Quvelta-Quvelta-4-archive.p2.l2");
  ExpectEntriesMatchFiles(third);
}

TEST_F(PublishReleaseTest, PublishesThatWouldGoBackChangeNothing) {
  std::string out;
  ASSERT_TRUE(Publish("5", {}, out)) << out;
  // The exact bytes, so that even a release file signed anew with the same content but another
  // serial would count as a change.
  const std::string before = Slurp(releasePath());
  // Except for the two cases about order and the one about form, the version is 6, which the site
  // would accept after 5. So the refusal must come from the extra option or the key. "06" is above
  // 5 as a number and is refused for the way it is written. The mirror with a query ends in '/',
  // so a look at its last character alone would let it pass.
  struct Case {
    const char* what;
    std::string version;
    std::vector<std::string> extra;
    std::string key;
    const char* says;
  };
  const Case cases[] = {
      {"same version", "5", {}, "one", "already holds version 5"},
      {"lower version", "4", {}, "one", "already holds version 5"},
      {"leading zero", "06", {}, "one", "--app-version"},
      {"another key's site", "6", {}, "two", "not valid for the key"},
      {"lower component", "6", {"--component-version", "1"}, "one", "component version 1"},
      {"lower runtime", "6", {"--runtime-version", "16"}, "one", "runtime version 17"},
      {"no expiry", "6", {"--expires-in", "0"}, "one", "--expires-in"},
      {"mirror with a query", "6", {"--mirror", "https://m.example/?a=/"}, "one", "--mirror"},
      {"mirror twice",
       "6",
       {"--mirror", "https://m.example/", "--mirror", "https://m.example/"},
       "one",
       "given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string output;
    EXPECT_FALSE(Publish(c.version, c.extra, output, c.key));
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    EXPECT_EQ(Slurp(releasePath()), before);
  }
  // A refused publish must not leave its archive behind either, even though the release file does
  // not name it.
  EXPECT_FALSE(fs::exists(site() + "/Quvelta-Hello_World-6-archive.p2.l2"));
}

// A static server's validators are the file's size and modification
// second: a release file rewritten at the same size within that second (or
// over one dated ahead) still gets a later second, so no client holding the
// old one is answered "not modified".
TEST_F(PublishReleaseTest, ARewrittenReleaseFileGetsALaterSecond) {
  std::string out;
  ASSERT_TRUE(Publish("1", {}, out)) << out;
  std::string error;
  RsaKeyPtr key = ReadPrivateKeyFile(work_ + "/one.key", &error);
  ASSERT_TRUE(key) << error;
  update::Release release = Release();
  // With 0 the old file carries the current second; with 5 it is dated ahead of the clock. If the
  // clock shows second 100 and the file 105, the rewritten file needs at least 106, so stamping it
  // with the current time would not do.
  for (int ahead : {0, 5}) {
    SCOPED_TRACE(ahead);
    fs::last_write_time(releasePath(),
                        fs::file_time_type::clock::now() + std::chrono::seconds(ahead));
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(releasePath().c_str(), &before), 0);
    std::string old = Slurp(releasePath());
    // The new serial makes the text differ, while the size must stay equal, as checked below: with
    // another size a client would notice the change without the time.
    ++release.serial;
    // Called directly and not through the packager, as a whole publish could take longer than the
    // second this is about.
    ASSERT_TRUE(WriteSiteRelease(release, site(), *key, error)) << error;
    ASSERT_EQ(stat(releasePath().c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_NE(Slurp(releasePath()), old);
    // Whole seconds are compared, because an HTTP modification date has no fractions; a later
    // nanosecond within the same second would not help a client.
    EXPECT_GT(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  }
}

}  // namespace
}  // namespace qv::packager
