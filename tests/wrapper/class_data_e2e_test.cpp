// Class data on the real wrapper: a runtime keeps the class-data archive
// its JVM accepts, and gets a new one from `java -Xshare:dump` when its own
// is missing or refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/runtime_archive.h"
#include "tests/wrapper/wrapper_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

const std::string kJre = "Quvelta-Mac64JRE-100-complete";
const std::string kJsa = "/Contents/Home/lib/server/classes.jsa";

class WrapperClassDataTest : public WrapperTest {};

TEST_F(WrapperClassDataTest, RuntimeKeepsAnAcceptedArchiveAndReplacesAnyOther) {
  const std::string whole = ReadFile(TestRuntime() + kJsa);
  ASSERT_GT(whole.size(), 1u << 20) << "the build's runtime carries its archive";
  std::string flipped = whole;
  for (size_t i = whole.size() / 2; i < whole.size() / 2 + 64; ++i) flipped[i] ^= 0x5a;
  struct Case {
    const char* name;
    std::optional<std::string> archive;  // std::nullopt: none
    bool kept;
  } cases[] = {
      {"accepted", whole, true},
      {"missing", std::nullopt, false},
      {"truncated", whole.substr(0, whole.size() / 3), false},
      {"corrupted", flipped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLibrary();
    std::string runtime = dir_ / (std::string("runtime-") + c.name);
    fs::copy(TestRuntime(), runtime, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(runtime + kJsa);
    if (c.archive) {
      ASSERT_TRUE(WriteFile(runtime + kJsa, *c.archive));
    }
    WrapperRecipe recipe;
    recipe.runtimeArchive =
        MakeArchive(runtime, dir_ / (std::string(c.name) + ".p2.l2"), Signing::kSharedKey);
    Bundle b = Make(recipe);
    RunResult r = RunWrapper(b);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(WaitForReport(b.report)) << "the application ran";

    std::string installed = master_ + "/" + kJre + ".plugin" + kJsa;
    size_t check = r.log.find("[Extractor] Class-data archive ");
    size_t renamed = r.log.find("[Extractor] Renamed JRE folder to ");
    ASSERT_NE(check, std::string::npos) << r.log;
    EXPECT_LT(check, renamed);
    if (c.kept) {
      EXPECT_TRUE(Contains(r.log, "[Extractor] Class-data archive accepted by "));
      EXPECT_FALSE(Contains(r.log, "-Xshare:dump"));
      EXPECT_EQ(ReadFile(installed), whole) << "the runtime's own archive, untouched";
    } else {
      EXPECT_TRUE(Contains(r.log, "[Extractor] Class-data archive refused by "));
      // The dump has ended before the runtime got its final name.
      size_t dumped = r.log.find("[Spawner] Appended argument -Xshare:dump\n");
      ASSERT_NE(dumped, std::string::npos) << r.log;
      EXPECT_LT(r.log.find("[Spawner] Spawn call done", dumped), renamed);
    }
    // Whatever the runtime brought, the installed runtime's archive is one
    // its JVM accepts.
    EXPECT_TRUE(RuntimeClassDataAccepted(master_ + "/" + kJre + "/bin/java"));
  }
}

}  // namespace
}  // namespace qv::wrappertest
