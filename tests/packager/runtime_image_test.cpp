// The runtime cache, through the built packager: a second wrap takes the
// runtime from the cache (no jlink, no compression) and signs it with its
// own key, a different module set makes a new runtime, and
// --no-runtime-cache leaves the cache alone.
#include "packager/runtime/runtime_image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "packager/jdk/jdk.h"
#include "tests/common/temp_dir.h"

namespace qv::packager {
namespace {

namespace fs = std::filesystem;

// Runs the built packager as a child process on a small jar made with the JDK's javac and jar, and
// judges it by its progress text, the cache folder's entries and the runtime archive it keeps.
// SetUp makes the jar and two key pairs, Wrap does one packaging, and Verifies extracts a kept
// archive with a chosen public key. The wraps share one cache folder, so their order matters: each
// expected entry count builds on the wraps before it.
constexpr char kJdkBin[] = "/usr/lib/jvm/java-17-openjdk-amd64/bin/";

// Without QV_BUILD_DIR the path is relative, so the test then has to start in the build folder.
std::string Packager() {
  const char* build = getenv("QV_BUILD_DIR");
  return std::string(build ? build : ".") + "/packager/packager";
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A missing or unreadable folder sets ec and counts as 0 instead of throwing, so this can be asked
// before a cache exists.
size_t Entries(const std::string& folder) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().rfind("runtime-", 0) == 0) ++n;
  }
  return n;
}

class RuntimeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = dir_.path();
    fs::create_directories(work_ + "/libs");
    std::ofstream(work_ + "/Hello.java")
        << "public class Hello { public static void main(String[] a) {} }";
    // -J passes the option to the JVM that runs the tool; with UsePerfData off it leaves no
    // performance file in the system's temporary folder.
    Must({std::string(kJdkBin) + "javac", "-J-XX:-UsePerfData", "-d", work_ + "/classes",
          work_ + "/Hello.java"});
    Must({std::string(kJdkBin) + "jar", "-J-XX:-UsePerfData", "--create", "--file",
          work_ + "/libs/hello.jar", "--main-class", "Hello", "-C", work_ + "/classes", "."});
    for (const char* key : {"one", "two"}) {
      Must({Packager(), "keygen", "--private", work_ + "/" + key + ".key", "--public",
            work_ + "/" + key + ".pub", "--bits", "1040"});
    }
  }

  // ASSERT_TRUE returns from Must alone, so SetUp still runs its next command after a failure;
  // googletest then skips the test body.
  void Must(const std::vector<std::string>& argv) {
    std::string output, error;
    ASSERT_TRUE(RunTool(argv, "", output, error)) << error;
  }

  // A wrap with the cache below the test's folder; its standard error.
  std::string Wrap(const std::string& key, const std::string& modules, const std::string& option,
                   const std::string& keep, bool noCache = false) {
    std::vector<std::string> argv = {Packager(),        "wrap",
                                     "--input",         work_ + "/libs",
                                     "--main-jar",      "hello.jar",
                                     "--app-name",      "Hello",
                                     "--app-version",   "1",
                                     "--key",           work_ + "/" + key + ".key",
                                     "--modules",       modules,
                                     "--java-option",   option,
                                     "--preset",        "0",
                                     "--keep-archives", work_ + "/" + keep,
                                     "--out",           work_ + "/dist/Hello.app"};
    if (noCache) {
      argv.push_back("--no-runtime-cache");
    } else {
      argv.insert(argv.end(), {"--runtime-cache", cache()});
    }
    // EXPECT, not ASSERT: the fatal form needs a function that returns void.
    std::string output, error;
    EXPECT_TRUE(RunTool(argv, "", output, error)) << error;
    return output;
  }

  bool Verifies(const std::string& keep, const std::string& key) {
    std::string output, error;
    // Emptied first, or a bin/java left by an earlier extraction would satisfy the check below.
    fs::remove_all(work_ + "/x");
    return RunTool({Packager(), "extract", "--public", work_ + "/" + key + ".pub",
                    work_ + "/" + keep + "/runtime.p2.l2", work_ + "/x"},
                   "", output, error) &&
           fs::exists(work_ + "/x/Contents/Home/bin/java");
  }

  std::string cache() const { return work_ + "/cache"; }

  testing::TempDir dir_;
  std::string work_;
};

TEST_F(RuntimeCacheTest, SecondWrapReusesTheRuntimeAndSignsWithItsOwnKey) {
  std::string first = Wrap("one", "java.base", "-Dn=1", "a1");
  EXPECT_TRUE(Contains(first, "making the runtime with jlink")) << first;
  EXPECT_TRUE(Contains(first, "compressing the runtime")) << first;
  EXPECT_EQ(Entries(cache()), 1u);
  EXPECT_TRUE(Verifies("a1", "one"));

  struct Case {
    const char* name;
    const char* key;
    const char* modules;
    bool fromCache;
    size_t entries;
  };
  // The rows run in order on one cache. The first two find the java.base runtime stored by the
  // wrap above, so the count stays 1; java.sql is new and makes it 2.
  const Case cases[] = {
      {"another JVM option", "one", "java.base", true, 1},
      {"another key", "two", "java.base", true, 1},
      {"another module set", "two", "java.sql", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err = Wrap(c.key, c.modules, "-Dn=2", "a2");
    EXPECT_EQ(Contains(err, "using the runtime from the cache"), c.fromCache) << err;
    EXPECT_EQ(Contains(err, "jlink"), !c.fromCache) << err;
    EXPECT_EQ(Entries(cache()), c.entries);
    EXPECT_TRUE(Verifies("a2", c.key));
    // A cached runtime must not keep the signature of the wrap that stored it: in the "another
    // key" row it was stored under "one", and now has to pass with "two" and fail with "one".
    EXPECT_FALSE(Verifies("a2", std::string(c.key) == "one" ? "two" : "one"));
  }

  // Without the cache: jlink runs and the cache is left as it was.
  std::string uncached = Wrap("one", "java.base", "-Dn=3", "a3", true);
  // java.base is in the cache by now, so the jlink line shows that the cache was not read.
  EXPECT_TRUE(Contains(uncached, "making the runtime with jlink")) << uncached;
  EXPECT_EQ(Entries(cache()), 2u);
}

}  // namespace
}  // namespace qv::packager
