// The real wrapper on packages that would make it run what nobody vouched
// for or write where it must not: keys that do not import, names that lead
// out of their folders, launches that start nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "launch/launch_file.h"
#include "tests/support/test_dir.h"
#include "tests/wrapper/wrapper_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Everything in the master folder that looks installed.
Strings VersionFolders(const std::string& master) {
  Strings found;
  for (const std::string& e : Entries(master)) {
    if (e.rfind("Quvelta-", 0) == 0) found.push_back(e);
  }
  return found;
}

class WrapperTrustTest : public WrapperTest {};

TEST_F(WrapperTrustTest, AConfiguredKeyThatCannotBeUsedEndsTheRun) {
  const std::string& hex = SharedInputs().publicKeyHex;
  ASSERT_GT(hex.size(), 100u);
  std::string strayInMiddle = hex;
  strayInMiddle[hex.size() / 2] = 'G';
  struct Case {
    const char* name;
    std::string key;
  } cases[] = {
      {"a stray character in the middle", strayInMiddle},
      {"cut in half", hex.substr(0, hex.size() / 2)},
      {"a stray character at the end", hex + "x"},
      {"an odd digit at the end", hex + "A"},
      {"no hex at all", "not a key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLibrary();
    WrapperRecipe recipe;
    recipe.publicKeyHex = c.key;
    Bundle b = Make(recipe);
    RunResult r = RunWrapper(b);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(
        Contains(r.out, "[Extractor] The configured public key cannot be used, will not run"))
        << r.out;
    EXPECT_EQ(VersionFolders(master_), Strings{});
    EXPECT_FALSE(Exists(b.report));
  }

  // Only a wrapper without any key goes on without one (and then takes
  // unsigned archives only, so these signed ones fail).
  ClearLibrary();
  WrapperRecipe noKey;
  noKey.publicKeyHex = "";
  RunResult r = RunWrapper(Make(noKey), {"QVPREPARE_FOR_LAUNCH_ONLY"});
  EXPECT_TRUE(Contains(r.out, "[Extractor] Public key length 0 (no public key)\n"));
  EXPECT_FALSE(Contains(r.out, "cannot be used")) << r.out;
  EXPECT_TRUE(Contains(r.out, "[Unarchiver] ERROR - unable to verify signature")) << r.out;
}

TEST_F(WrapperTrustTest, TailFieldsThatWouldLeadOutOfTheirFolderAreRefused) {
  auto recipe = [](std::string WrapperRecipe::*field, const char* value) {
    WrapperRecipe r;
    r.*field = value;
    return r;
  };
  struct Case {
    const char* field;
    WrapperRecipe recipe;
  } cases[] = {
      {"App Name", recipe(&WrapperRecipe::appName, "../../../../../tmp/x")},
      {"App Name", recipe(&WrapperRecipe::appName, "a\\b")},
      {"App Version", recipe(&WrapperRecipe::appVersion, "3/../../x")},
      {"GU Version", recipe(&WrapperRecipe::guVersion, "..")},
      {"JRE Version", recipe(&WrapperRecipe::jreVersion, "100/x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    ClearLibrary();
    fs::remove_all("/tmp/x");
    Bundle b = Make(c.recipe);
    RunResult r = RunWrapper(b);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, std::string("[Extractor] The tail's ") + c.field)) << r.out;
    EXPECT_TRUE(Contains(r.out, "cannot be part of a path, will not run")) << r.out;
    EXPECT_FALSE(Exists("/tmp/x"));
    EXPECT_FALSE(Exists(b.report));
  }

  // A runtime name from the params file is only ignored: the flow keeps the
  // one it had.
  ClearLibrary();
  WrapperRecipe jreName;
  jreName.params = {{"jre_name", "../../x"}};
  RunResult r = RunWrapper(Make(jreName), {"QVPREPARE_FOR_LAUNCH_ONLY"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "[Extractor] JRE name from dynamic launch properties cannot be part of a "
                       "path, keeping Mac64JRE\n"));
  EXPECT_TRUE(Exists(master_ + "/Quvelta-Mac64JRE-100-complete"));
}

// The component with its launch file's App Name replaced.
std::string ComponentNamed(const std::string& appName, const std::string& work) {
  std::string component = work + "/component";
  fs::create_directories(component);
  fs::copy(SharedInputs().dir + "/component", component, fs::copy_options::recursive);
  LaunchFile launch = ReadLaunchFile(component + "/QuveltaLaunch").value();
  launch.appName = appName;
  std::string error;
  EXPECT_EQ(WriteLaunchFile(component + "/QuveltaLaunch", launch, error), 0) << error;
  return EntryFile(work + "/e3", 0, "component.p2.l2",
                   MakeArchive(component, work + "/component.p2.l2", Signing::kSharedKey));
}

TEST_F(WrapperTrustTest, LaunchFileAppNameThatLeadsOutOfTheRuntimeIsRefused) {
  // Forced to spawn, the launch would copy java to the App Name below the
  // runtime's bin folder, make it executable and start it.
  fs::remove_all("/tmp/x");
  WrapperRecipe recipe;
  recipe.entries = {{2, ComponentNamed("../../../../../../../../tmp/x", dir_ / "escape")}};
  recipe.params = {{"force_spawn", "true"}};
  Bundle b = Make(recipe);
  RunResult r = RunWrapper(b);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "The launch file's App Name '../../../../../../../../tmp/x' cannot "
                       "be part of a path\n"))
      << r.out;
  EXPECT_FALSE(Exists("/tmp/x"));
  EXPECT_FALSE(Exists(b.report));
}

TEST_F(WrapperTrustTest, PlantedRuntimesAreNeverRunAndOpenFoldersAreTightened) {
  Bundle b = Make();
  ASSERT_EQ(RunWrapper(b, {"QVPREPARE_FOR_LAUNCH_ONLY"}).status, 0);
  // What an earlier install left open to everyone, and a newer "runtime"
  // planted as links to a folder of someone else's choosing.
  const std::string jre = master_ + "/Quvelta-Mac64JRE-100-complete";
  for (const std::string& folder : {master_, master_ + "/logs", jre, jre + ".plugin"}) {
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0) << folder;
  }
  std::string planted = master_ + "/Quvelta-Mac64JRE-999-complete";
  fs::create_directory_symlink(jre, planted);
  fs::create_directory_symlink(jre + ".plugin", planted + ".plugin");
  RunResult r = RunWrapper(b);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "[PickFolder] Refusing Quvelta-Mac64JRE-999-complete: it is a symbolic "
                       "link\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "[Extractor] Using private JRE Quvelta-Mac64JRE-100-complete\n"));
  EXPECT_TRUE(WaitForReport(b.report));
  // The master folder of the user's own and its logs become the owner's
  // only; the versions stay readable.
  for (const std::string& folder : {master_, master_ + "/logs", jre, jre + ".plugin"}) {
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    bool own = folder == master_ || folder == master_ + "/logs";
    EXPECT_EQ(st.st_mode & 0777, own ? 0700u : 0755u) << folder;
  }
}

TEST_F(WrapperTrustTest, AHandOverThatStartsNothingEndsWithStatus1) {
  // The JVM library cannot be loaded in-process and there is no java to
  // spawn either: nothing runs, and the status says so.
  std::string runtime = dir_ / "no-java-runtime";
  fs::copy(SharedInputs().dir + "/runtime", runtime, fs::copy_options::recursive);
  std::string home = runtime + "/Contents/Home";
  fs::rename(home + "/lib/server", home + "/lib/elsewhere");
  fs::remove(home + "/bin/java");
  WrapperRecipe recipe;
  recipe.runtimeArchive = MakeArchive(runtime, dir_ / "no-java.p2.l2", Signing::kSharedKey);
  Bundle b = Make(recipe);
  RunResult r = RunWrapper(b);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "[Extractor] JNI launch failed. Attempting legacy spawn instead\n"));
  EXPECT_TRUE(Contains(r.out, "(app likely did not launch at all)"));
  EXPECT_FALSE(Exists(b.report));
}

}  // namespace
}  // namespace qv::wrappertest
