// Class data on the real wrapper: a runtime keeps the class-data archive
// its JVM accepts, and gets a new one from `java -Xshare:dump` when its own
// is missing or refused; an application's first start records the classes
// it loads, the next one has an archive of them made in the background,
// and the starts after that (the wrapper's and the launcher's) use it,
// until it is stale or damaged.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/fs.h"
#include "packager/bundle/wrap.h"
#include "runtime/app_class_data.h"
#include "runtime/runtime_archive.h"
#include "tests/wrapper/class_data_fixture.h"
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

TEST_F(AppClassDataE2ETest, MadeFromTheFirstStartUsedByLaterOnesIgnoredWhenStaleOrDamaged) {
  std::string wrapper = Wrap("Sample");
  RunResult first = Run(wrapper);
  EXPECT_TRUE(Contains(first.log, "[ClassData] Recording the classes this start loads"))
      << first.log;
  EXPECT_EQ(Archives(), std::vector<std::string>{}) << "the start itself dumps nothing";
  RunResult second = MakeAndUse(wrapper);
  std::vector<std::string> made = Archives();
  ASSERT_EQ(made.size(), 1u) << "the first start's archive";
  std::string archive = appMaster_ + "/" + kAppClassDataFolder + "/" + made[0];
  EXPECT_EQ(Entries(appMaster_ + "/Quvelta-QuveltaSample-1-complete"),
            (std::vector<std::string>{"QuveltaLaunch", "many.jar"}))
      << "the version folder stays as it was extracted";

  EXPECT_TRUE(Contains(second.log, "[ClassData] Using " + archive)) << second.log;
  EXPECT_TRUE(Contains(Run(wrapper, {"again"}).log, "[ClassData] Using " + archive))
      << "every later start";
  // The master folder's path has a blank, which keeps the JVM from
  // archiving the jar's classes: it gets the jar through a view of the
  // version folder, and the application still reads the real path.
  std::string jar = appMaster_ + "/Quvelta-QuveltaSample-1-complete/many.jar";
  std::string view = UserHome().value_or("") +
                     "/Library/Caches/Quvelta-QuveltaSample/Quvelta-QuveltaSample-1-complete.";
  EXPECT_TRUE(Contains(first.log, "[ClassData] Made the class path view " + view)) << first.log;
  EXPECT_TRUE(Contains(second.log, "-Djava.class.path=" + view)) << second.log;
  EXPECT_TRUE(Contains(second.out, "[ManyClasses] java.class.path=" + jar + "\n")) << second.out;

  // The launcher, starting the same class path on the same runtime, uses
  // the same archive.
  std::string launcher = dir_ / "launcher";
  RunResult made_launcher =
      RunProgram(build_ + "/packager/packager",
                 {"launcher", "--app-name", "QuveltaSample", "--out", launcher});
  ASSERT_EQ(made_launcher.status, 0) << made_launcher.err;
  std::string loads = dir_ / "class-load.txt";
  RunResult launched = Run(launcher, {"-Xlog:class+load=info:file=" + loads, "-cp", jar, kMain});
  EXPECT_TRUE(Contains(launched.out, "[ClassData] Using " + archive)) << launched.out;
  // The JVM really maps the application's own classes from the archive.
  EXPECT_TRUE(
      Contains(ReadFile(loads), " " + std::string(kMain) + " source: shared objects file\n"))
      << ReadFile(loads);

  // Damaged in the middle, where only the bytes tell: the JVM would map
  // it. The start goes on without it and records again for a new one.
  {
    fs::permissions(archive, fs::perms::owner_write, fs::perm_options::add);
    std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(archive) / 2));
    f.write(std::string(4096, '\x5a').data(), 4096);
  }
  RunResult damaged = Run(wrapper);
  EXPECT_TRUE(Contains(damaged.log, "[ClassData] Removing " + made[0])) << damaged.log;
  EXPECT_TRUE(Contains(damaged.log, "[ClassData] Recording ")) << damaged.log;
  MakeAndUse(wrapper);
  std::vector<std::string> remade = Archives();
  ASSERT_EQ(remade.size(), 1u);

  // Stale: the application's jar changed after the archive was made.
  fs::last_write_time(jar, fs::file_time_type::clock::now() + std::chrono::seconds(5));
  RunResult stale = Run(wrapper);
  EXPECT_TRUE(Contains(stale.log, "[ClassData] Removing " + remade[0])) << stale.log;
  EXPECT_TRUE(Contains(stale.log, "[ClassData] Recording ")) << stale.log;
}

TEST_F(AppClassDataE2ETest, TheDynamicPropertyTurnsItOffForTheWrapperAndTheLauncher) {
  std::string wrapper = Wrap("Sample");
  Run(wrapper);
  MakeAndUse(wrapper);
  ASSERT_EQ(Archives().size(), 1u);
  std::string off = Wrap("SampleOff", {{kAppClassDataProperty, "false"}});
  RunResult r = Run(off);
  EXPECT_TRUE(Contains(r.log, "[ClassData] Off (the dynamic property app_class_data)")) << r.log;
  EXPECT_FALSE(Contains(r.log, "-XX:SharedArchiveFile")) << r.log;
  EXPECT_EQ(Archives(), std::vector<std::string>{});
  std::string launcher = dir_ / "launcher";
  ASSERT_EQ(RunProgram(build_ + "/packager/packager",
                       {"launcher", "--app-name", "QuveltaSample", "--out", launcher})
                .status,
            0);
  RunResult launched =
      Run(launcher, {"-cp", appMaster_ + "/Quvelta-QuveltaSample-1-complete/many.jar", kMain});
  EXPECT_TRUE(Contains(launched.out, "[ClassData] Off (recorded in ")) << launched.out;
  EXPECT_EQ(Archives(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::wrappertest
