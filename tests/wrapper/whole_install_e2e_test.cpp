// The real wrapper on installers that end early and in runs that meet each
// other: an install either puts whole versions in place or changes nothing
// that a later run would pick, and the next good run installs cleanly.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>

#include "tests/support/test_dir.h"
#include "tests/wrapper/wrapper_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

const char kPrepareOnly[] = "QVPREPARE_FOR_LAUNCH_ONLY";

class WholeInstallTest : public WrapperTest {
 protected:
  // A bundle in its own folder, so that several live side by side.
  Bundle MakeIn(const std::string& name, const WrapperRecipe& recipe) {
    std::string folder = dir_ / name;
    fs::create_directories(folder);
    return MakeBundle(recipe, folder);
  }
};

// A component-8 wrapper whose tail ends early, at the start of each entry
// or half way through it, over an installed component 7 with the same
// runtime and application versions: the run ends with status 1 naming the
// entry before anything is extracted; no final folder is new and none has
// changed (names, modes and contents); nothing temporary is left; the
// component-7 wrapper still starts, and a whole component-8 wrapper then
// installs.
TEST_F(WholeInstallTest, TailThatEndsEarlyAtAnyEntryChangesNothingInstalled) {
  WrapperRecipe v7;
  Bundle old = MakeIn("v7", v7);
  RunResult first = RunWrapper(old);
  ASSERT_EQ(first.status, 0) << first.out.substr(0, 4000);
  ASSERT_TRUE(WaitForReport(old.report));
  ASSERT_TRUE(Exists(master_ + "/Quvelta-Quvelta-7-complete/QuveltaLaunch"));
  std::string saved = dir_ / "installed-7";
  fs::copy(master_, saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const std::map<std::string, std::string> installed = FolderContents(saved, "Quvelta-");

  WrapperRecipe v8;
  v8.guVersion = "8";
  Bundle whole = MakeIn("v8", v8);
  // The component's entries are 1 to 5, the runtime's 6, the
  // application's 7 and 8, as the whole bundle's tail holds them.
  std::string entryDir = dir_ / "v8/entries";
  std::string cutDir = dir_ / "cut";
  fs::create_directories(cutDir);

  struct Case {
    int entry;  // 1 to 8
    bool halfWay;
  };
  std::vector<Case> cases;
  for (int entry = 1; entry <= 8; ++entry) {
    cases.push_back({entry, false});
    cases.push_back({entry, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("entry " + std::to_string(c.entry) +
                 (c.halfWay ? ", half way" : ", at its start"));
    WrapperRecipe cut = v8;
    if (c.halfWay) {
      std::string bytes = ReadFile(entryDir + "/" + std::to_string(c.entry));
      std::string half = cutDir + "/" + std::to_string(c.entry);
      ASSERT_TRUE(WriteFile(half, bytes.substr(0, bytes.size() / 2)));
      cut.entries = {{c.entry - 1, half}, {c.entry, ""}};
    } else {
      cut.entries = {{c.entry - 1, ""}};
    }
    Bundle b = MakeIn("cut-run", cut);
    fs::remove_all(master_);
    fs::copy(saved, master_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    RunResult r = RunWrapper(b, {kPrepareOnly});
    EXPECT_EQ(r.status, 1) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
    EXPECT_TRUE(Contains(r.out, "[Extractor] Tail entry " + std::to_string(c.entry) +
                                    (c.halfWay ? " is cut short" : " is missing")))
        << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    EXPECT_TRUE(Contains(r.out, "nothing of it is installed\n"));
    EXPECT_FALSE(Contains(r.out, "[Unarchiver] Extracting")) << "checked before extracting";
    EXPECT_EQ(FolderContents(master_, "Quvelta-"), installed);
    EXPECT_EQ(TempFolders(master_), Strings{});
  }

  fs::remove(old.report);
  RunResult again = RunWrapper(old);
  EXPECT_EQ(again.status, 0) << again.out.substr(0, 4000);
  EXPECT_TRUE(WaitForReport(old.report));

  RunResult update = RunWrapper(whole);
  EXPECT_EQ(update.status, 0) << update.out.substr(0, 4000);
  std::optional<Report> report = WaitForReport(whole.report);
  ASSERT_TRUE(report);
  EXPECT_TRUE(Exists(master_ + "/Quvelta-Quvelta-8-complete/QuveltaLaunch"));
  EXPECT_TRUE(
      Contains(update.out, "[Extractor] The 8 tail entries this install takes are whole\n"));
  EXPECT_EQ(TempFolders(master_), Strings{});
}

// Temporary folders of interrupted installs are removed by the next
// install, and a version file of any size leaves no more than a version
// behind (covered elsewhere for the online path); here: leftovers.
TEST_F(WholeInstallTest, LeftoversOfInterruptedInstallsAreRemovedByTheNextInstall) {
  fs::create_directories(master_ + "/QuveltaTemp-1-2-app/Contents/Home/lib");
  WriteFile(master_ + "/QuveltaTemp-1-2-app/Contents/Home/lib/big", std::string(1 << 20, 'x'));
  fs::create_directories(master_ + "/QuveltaTemp-3-4-app");
  // A link among them is removed as a link; its target stays.
  std::string outside = dir_ / "outside";
  fs::create_directories(outside);
  WriteFile(outside + "/keep", "kept");
  fs::create_directory_symlink(outside, master_ + "/QuveltaTemp-5-6-app");

  RunResult r = RunWrapper(Make(), {kPrepareOnly});
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 4000);
  EXPECT_EQ(TempFolders(master_), Strings{});
  EXPECT_EQ(ReadFile(outside + "/keep"), "kept");
  EXPECT_TRUE(Contains(r.out,
                       "[Extractor] Removing QuveltaTemp-1-2-app, left by an interrupted "
                       "install\n"));
}

// Two first runs started together on a fresh home, repeated: both end with
// status 0, the second waits for the first's install and then just runs,
// and the runtime is whole (its bundle links to a plain folder with
// bin/java and lib/libjava.so).
TEST_F(WholeInstallTest, TwoSimultaneousFirstRunsBothSucceed) {
  Bundle a = MakeIn("a", WrapperRecipe{});
  Bundle b = MakeIn("b", WrapperRecipe{});
  const int kTrials = 4;
  int whole = 0, broken = 0, waited = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    ClearLibrary();
    auto runA = std::async(std::launch::async, [&] { return RunWrapper(a, {kPrepareOnly}); });
    auto runB = std::async(std::launch::async, [&] { return RunWrapper(b, {kPrepareOnly}); });
    RunResult ra = runA.get(), rb = runB.get();
    EXPECT_EQ(ra.status, 0) << ra.out.substr(ra.out.size() > 3000 ? ra.out.size() - 3000 : 0);
    EXPECT_EQ(rb.status, 0) << rb.out.substr(rb.out.size() > 3000 ? rb.out.size() - 3000 : 0);
    std::string jre = master_ + "/Quvelta-Mac64JRE-100-complete";
    EXPECT_TRUE(Exists(jre + "/bin/java"));
    EXPECT_TRUE(Exists(jre + "/lib/libjava.so"));
    EXPECT_TRUE(IsSymlink(jre + ".plugin/Contents/Home"));
    EXPECT_EQ(TempFolders(master_), Strings{});
    bool ok = ra.status == 0 && rb.status == 0 && Exists(jre + "/bin/java") &&
              Exists(jre + "/lib/libjava.so") && IsSymlink(jre + ".plugin/Contents/Home") &&
              TempFolders(master_).empty();
    (ok ? whole : broken)++;
    int installs = Contains(ra.out, "[Extractor] Extracted GU and GU Version") +
                   Contains(rb.out, "[Extractor] Extracted GU and GU Version");
    EXPECT_EQ(installs, 1) << "the second run just runs";
    waited += Contains(ra.out + rb.out, "[Extractor] Waiting for another install");
  }
  RecordProperty("trials", kTrials);
  RecordProperty("whole", whole);
  RecordProperty("broken", broken);
  printf("simultaneous first runs: %d trials, %d whole, %d broken, %d waited\n", kTrials, whole,
         broken, waited);
  EXPECT_EQ(broken, 0);
  // A working wrapper afterwards.
  RunResult r = RunWrapper(a);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(WaitForReport(a.report));
}

}  // namespace
}  // namespace qv::wrappertest
