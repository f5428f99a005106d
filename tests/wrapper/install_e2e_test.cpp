// The real wrapper installing into and starting from a sandbox home: first
// install, "just run", every row of the install decision, newer versions,
// prepare-only and silent runs, launch options and the ways Java is started.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "launch/launch_file.h"
#include "packager/bundle/wrap.h"
#include "platform/url_socket.h"
#include "tests/support/test_dir.h"
#include "tests/wrapper/wrapper_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Installed folders are named "Quvelta-", a name, a version and "-complete". These three are what
// the default recipe installs: component 7, runtime 100 and application 3. Tests that expect
// another version spell out the name, such as "Quvelta-Quvelta-8-complete".
const std::string kGu7 = "Quvelta-Quvelta-7-complete";
const std::string kJre = "Quvelta-Mac64JRE-100-complete";
const std::string kApp3 = "Quvelta-ProbeApp-3-complete";

// No length check is needed: compare() clamps the count to the text's end, so "ab" against the
// prefix "abc" compares unequal, and position 0 is valid even in an empty text.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}
// The size check must come first. The sizes are unsigned, so for a text shorter than the suffix
// the subtraction would wrap round and compare() would throw std::out_of_range.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Lines of `expected` appear in `text` in this order.
::testing::AssertionResult InOrder(const std::string& text, const Strings& expected) {
  size_t at = 0;
  for (const std::string& line : expected) {
    size_t found = text.find(line, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing, or out of order: " << line;
    }
    // The search goes on behind the match, so one place in the text cannot satisfy two expected
    // entries. Other lines may stand between the matches.
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

// Names of the temporary folders directly in `master`. Tests compare the result with an empty list
// to show that a finished run left none behind.
Strings TempFolders(const std::string& master) {
  Strings temps;
  for (const std::string& e : Entries(master)) {
    if (StartsWith(e, "QuveltaTemp-")) temps.push_back(e);
  }
  return temps;
}

// Adds two things to the wrapper fixture: a quick way into an installed state, and a check of the
// runtime folders that holds for a first install as well as for a reinstall.
class WrapperInstallTest : public WrapperTest {
 protected:
  // A first install of the default offline wrapper, kept once and copied
  // into place for the tests that start from an installed state.
  void StartInstalled() {
    // Static, so that tests in the same process share one real install. It is set after the run
    // has returned 0; a failed install leaves it empty and the next caller tries again.
    static std::string snapshot;
    if (snapshot.empty()) {
      Bundle b = Make();
      RunResult r = RunWrapper(b, {"QVPREPARE_FOR_LAUNCH_ONLY"});
      ASSERT_EQ(r.status, 0) << r.out;
      // TMPDIR must be set, since a null pointer cannot become a std::string. The snapshot lies
      // outside dir_ because later tests copy from it too.
      snapshot = std::string(getenv("TMPDIR")) + "/installed-snapshot";
      // An earlier process may have left a snapshot at this path, and fs::copy reports an error
      // for files that already exist unless told to skip or overwrite them.
      fs::remove_all(snapshot);
      // Links are copied as links. If they were followed, Contents/Home of the runtime bundle
      // would become a second real folder and the IsSymlink check in ExpectRuntimeFolders would
      // fail.
      fs::copy(master_, snapshot, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    // This also drops the install made just above on the first call, so the first caller and later
    // ones start from the same kind of copy.
    ClearLibrary();
    // fs::copy creates master_ itself but not its missing parents.
    fs::create_directories(fs::path(master_).parent_path());
    fs::copy(snapshot, master_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // The runtime in the bundle and in its plain folder are one runtime, with
  // the component's trust store.
  void ExpectRuntimeFolders(const std::string& jreFolder) {
    std::string alias = master_ + "/" + jreFolder;
    std::string bundle = alias + ".plugin";
    EXPECT_TRUE(Exists(alias + "/bin/java")) << alias;
    EXPECT_TRUE(Exists(alias + "/lib/modules")) << alias;
    EXPECT_TRUE(IsSymlink(bundle + "/Contents/Home")) << bundle;
    // canonical() follows the links on both sides, so equality means one real folder behind two
    // names. It throws if either path does not exist.
    EXPECT_EQ(fs::canonical(bundle + "/Contents/Home"), fs::canonical(alias));
    EXPECT_EQ(ReadFile(alias + "/lib/security/cacerts"), kComponentCacerts);
    // This is the file that the -Xshare:dump run produces. It must end up in the final folder
    // although the dump ran before the renaming.
    EXPECT_TRUE(Exists(alias + "/lib/server/classes.jsa")) << "class-data sharing archive";
  }
};

// Follows the default bundle through a whole first install and then a second start. The argument
// with a blank shows that arguments reach the application unsplit.
TEST_F(WrapperInstallTest, OfflineFirstInstallThenJustRun) {
  Bundle b = Make();
  RunResult r = RunWrapper(b, {"one", "two words"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  Strings entries = Entries(master_);
  for (const std::string& e : {kGu7, kJre, kJre + ".plugin", kApp3, std::string("logs"),
                               std::string("QVAppsSharedConfig")}) {
    EXPECT_NE(std::find(entries.begin(), entries.end(), e), entries.end()) << e;
  }
  EXPECT_EQ(TempFolders(master_), Strings{});
  ExpectRuntimeFolders(kJre);
  EXPECT_EQ(ReadFile(master_ + "/" + kApp3 + "/app.txt"), "the application\n");
  EXPECT_TRUE(Exists(master_ + "/" + kGu7 + "/QuveltaLaunch"));
  EXPECT_TRUE(Exists(master_ + "/" + kGu7 + "/nativesplash.png"));
  EXPECT_TRUE(InOrder(r.log, {"[Extractor] Note: No latest JRE version exists\n",
                              "[Extractor] Extracted GU and GU Version\n",
                              "[Extractor] Invalid Update URL. Skipping...\n",
                              "[Extractor] Offline installer - no need to download JRE",
                              "[Extractor] Offline installer - app to extract.\n",
                              "[Extractor] Will now run latest GU " + kGu7}));
  // The runtime's class-data dump runs while the application is extracted,
  // and has ended before the runtime, and then the application, get their
  // final folders.
  EXPECT_TRUE(InOrder(
      r.log, {"[Extractor] Regenerating jsa...\n", "[Spawner] Appended argument -Xshare:dump\n",
              "[Spawner] Spawn call done", "[Extractor] Renamed JRE folder to ",
              "[Extractor] Renaming App folder to "}));
  // Checked apart from the list above because extraction and class-data dump overlap: their order
  // relative to each other is not fixed, but both begin before the runtime is renamed.
  EXPECT_TRUE(
      InOrder(r.log, {"[Extractor] Extracting App...\n", "[Extractor] Renamed JRE folder to "}));
  EXPECT_NE(r.err.find("ShowSplash"), std::string::npos) << "the splash is shown";
  // The start-up in the system log, the menu named after the bundle.
  EXPECT_TRUE(InOrder(r.err, {"------------OSsX Wrapper Start-------------", "main(0)=" + b.program,
                              "main(1)=one", "main(2)=two words", "Starting up runner",
                              "Created application", "Registered OS X Event Listener"}));
  EXPECT_NE(r.err.find("String is Probe App"), std::string::npos);
  EXPECT_NE(r.out.find("Extracting wrapper tail..."), std::string::npos);

  // The application writes the report, which need not be there yet when the wrapper's run is over,
  // so the test waits for it. An empty result must stop the test before it is dereferenced.
  std::optional<Report> report = WaitForReport(b.report);
  ASSERT_TRUE(report);
  // In-process: the JVM ran inside the wrapper itself.
  EXPECT_TRUE(EndsWith(Value(*report, "command").value_or(""), "/Contents/MacOS/wrapper"));
  Strings args = Arguments(*report);
  // Stops the test before the indexing below. The four are the launch properties file, one
  // argument from the launch file and the two given on the command line.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_TRUE(StartsWith(args[0], master_ + "/" + kGu7 + "/QVLaunchProperties-")) << args[0];
  EXPECT_EQ(Strings(args.begin() + 1, args.end()),
            (Strings{"--from-launch-file", "one", "two words"}));
  EXPECT_EQ(Value(*report, "opt"), "launchfile");
  // -Xmx256m from the launch file.
  EXPECT_LE(std::stoll(Value(*report, "maxMemory").value_or("0")), 256LL * 1024 * 1024);
  EXPECT_EQ(Value(*report, "prop.qvdyna_probe_report"), b.report);
  EXPECT_EQ(Value(*report, "prop.qvdyna_jre_name"), "Mac64JRE");
  EXPECT_EQ(Value(*report, "prop.qvstat_app_name"), "ProbeApp");
  EXPECT_EQ(Value(*report, "prop.qvstat_wrapper_app_version"), "3");
  EXPECT_EQ(Value(*report, "prop.qvstat_wrapper_gu_version"), "7");
  EXPECT_EQ(Value(*report, "prop.qvstat_install_type"), "perm_user");
  EXPECT_EQ(Value(*report, "prop.qvstat_update_url"), "http://0.0.254.254");
  EXPECT_EQ(Value(*report, "prop.qvstat_app_dir"), master_ + "/" + kGu7);
  EXPECT_EQ(Value(*report, "prop.qvstat_jre_name"), "Mac64JRE");
  EXPECT_EQ(Value(*report, "prop.qvstat_launched_from_dynprops"), b.program);
  // nullopt means that the property is absent, which differs from being present with an empty
  // value.
  EXPECT_EQ(Value(*report, "prop.qvstat_show_no_ui"), std::nullopt);
  EXPECT_EQ(Value(*report, "prop.qvdyna_url_req"), std::nullopt);

  // Again: nothing is extracted, the installed component starts.
  fs::remove(b.report);
  // The first report has been deleted, so the wait below can succeed only through a new start of
  // the application.
  RunResult again = RunWrapper(b);
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.log.find("[Extractor] Running without extraction now\n"), std::string::npos);
  EXPECT_EQ(again.log.find("[Unarchiver]"), std::string::npos);
  EXPECT_EQ(again.err.find("ShowSplash"), std::string::npos);
  ASSERT_TRUE(WaitForReport(b.report));
}

// Started by a bare name found in the PATH, the wrapper still reads its own
// tail: argv[0] names no file then.
TEST_F(WrapperInstallTest, StartedThroughThePathReadsItsOwnTail) {
  Bundle b = Make();
  RunOptions options;
  // Cutting at the last slash turns ".../Contents/MacOS/wrapper" into the folder that holds the
  // program. It comes first in the PATH, so the shell finds this wrapper before any other of that
  // name.
  options.env = {"PATH=" + b.program.substr(0, b.program.rfind('/')) + ":/usr/bin:/bin"};
  options.cwd = dir_.path();
  // exec replaces the shell, so the exit status and output are the wrapper's own and argv[0] is
  // the bare word "wrapper".
  RunResult r =
      RunProgram("/bin/sh", {"-c", "exec wrapper QVPREPARE_FOR_LAUNCH_ONLY"}, options, master_);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Proves the precondition of this test: with a full path in argv[0], the checks below would pass
  // without showing anything about the PATH.
  EXPECT_NE(r.err.find("main(0)=wrapper\n"), std::string::npos) << r.err;
  EXPECT_TRUE(Exists(master_ + "/" + kGu7 + "/QuveltaLaunch"));
  EXPECT_TRUE(Exists(master_ + "/" + kApp3 + "/app.txt"));
}

// The same install, but from a bundle built by WrapApplication and not by the fixture's Make, so
// that the packager's output and the wrapper are tested against each other.
TEST_F(WrapperInstallTest, BundleMadeByThePackagerInstallsAndStarts) {
  const Inputs& in = SharedInputs();
  // A copy, because two files are added to it below and the shared inputs must stay as they are
  // for other tests.
  std::string component = dir_ / "component";
  fs::copy(in.dir + "/component", component, fs::copy_options::recursive);
  WriteFile(component + "/lzma64", "#!/bin/sh\nexit 0\n");
  fs::copy_file(in.png, component + "/nativesplash.png");
  packager::WrapOptions options;
  options.wrapperProgram = BuiltWrapper();
  options.bundlePath = dir_ / "Packaged.app";
  options.appName = "ProbeApp";
  // Differs from the fixture's version 3, so the folder name and the version property checked
  // below must come from these options.
  options.appVersion = "5";
  options.jreVersion = "100";
  options.guVersion = "7";
  options.signingKey = in.key;
  options.componentFolder = component;
  options.runtime = in.runtimeArchive;
  options.appFolder = in.dir + "/app";
  std::string report = dir_ / "packaged-report.txt";
  // The report path travels inside the bundle as a parameter; that is how the application learns
  // where to write.
  options.params = {{"probe_report", report}, {"jre_name", "Mac64JRE"}};
  options.preset = 0;
  std::string error;
  ASSERT_TRUE(packager::WrapApplication(options, error)) << error;

  // Here the program inside the bundle bears the application's name, unlike the fixture's bundles,
  // where it is called "wrapper".
  RunResult r = RunProgram(options.bundlePath + "/Contents/MacOS/ProbeApp", {"x"}, {}, master_);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(master_ + "/Quvelta-ProbeApp-5-complete/app.txt"), "the application\n");
  ExpectRuntimeFolders(kJre);
  std::optional<Report> got = WaitForReport(report);
  ASSERT_TRUE(got);
  EXPECT_EQ(Arguments(*got).back(), "x");
  EXPECT_EQ(Value(*got, "prop.qvstat_wrapper_app_version"), "5");
}

// One row: how the installed state is changed, which wrapper then runs, and what must come of it.
struct RowCase {
  const char* name;
  // Gets the master folder after the installed state has been restored. Null leaves that state
  // unchanged.
  std::function<void(const std::string& master)> prepare;
  WrapperRecipe recipe;
  // Log entries that must appear in this order; other output may stand between them.
  Strings lines;
  bool installs;
  std::string runs;  // the component folder that starts
};

// Each row begins with component 7, runtime 100 and application 3 freshly restored, so no row
// depends on what an earlier one installed.
TEST_F(WrapperInstallTest, EveryRowOfTheInstallDecision) {
  const std::string noLatest =
      "[Extractor] No latest GU or JRE version exists, will check tail for online/offline info\n";
  const std::string jreNote = "[Extractor] Note: Latest JRE version does exist\n";
  const std::string guSame =
      "[Extractor] Latest GUversion is newer or same as our version so will just run\n";
  const std::string guExists = "[Extractor] Latest GU version exists: " + kGu7 + "\n";
  const std::string jreExists = "[Extractor] Existing JRE exists: " + kJre + "\n";
  // Both names of the runtime must go, the plain folder and the bundle, to leave a state without a
  // runtime.
  auto removeRuntime = [](const std::string& m) {
    fs::remove_all(m + "/" + kJre);
    fs::remove_all(m + "/" + kJre + ".plugin");
  };
  // Empty application and runtime versions make the online wrapper of row 6; launcherOnly below
  // drops the component version as well, for row 4.
  WrapperRecipe online;
  online.appVersion = "";
  online.jreVersion = "";
  WrapperRecipe launcherOnly = online;
  launcherOnly.guVersion = "";
  WrapperRecipe gu8;
  gu8.guVersion = "8";
  WrapperRecipe app4;
  app4.appVersion = "4";

  // Row 5 compares 8 with the installed 7, so it installs and starts 8. In row 8 the application
  // is newer, 4 against 3, but the component is 7 on both sides, so it installs and still starts
  // 7. Row 2 shows that a missing lib/modules is enough for the runtime to count as broken.
  const std::vector<RowCase> rows = {
      // A newer component than the tail's is installed: it still is the one
      // that starts.
      {"1: no runtime",
       [&](const std::string& m) {
         removeRuntime(m);
         fs::copy(m + "/" + kGu7, m + "/Quvelta-Quvelta-9-complete", fs::copy_options::recursive);
       },
       {},
       {noLatest, "[Extractor] Note: No latest JRE version exists\n"},
       true,
       "Quvelta-Quvelta-9-complete"},
      {"2: broken runtime",
       [](const std::string& m) { fs::remove(m + "/" + kJre + "/lib/modules"); },
       {},
       {"[Extractor] The existing JRE is broken. Instructing the wrapper to update.\n", noLatest,
        "[Extractor] Note: No latest JRE version exists\n"},
       true,
       kGu7},
      {"3: no component",
       [](const std::string& m) { fs::remove_all(m + "/" + kGu7); },
       {},
       {noLatest, jreNote},
       true,
       kGu7},
      {"4: a wrapper without a component",
       nullptr,
       launcherOnly,
       {guExists, jreExists, guSame},
       false,
       kGu7},
      {"5: newer component",
       nullptr,
       gu8,
       {guExists, jreExists,
        "[Extractor] Our GU version is newer than existing latest version so will extract and "
        "run\n",
        jreNote},
       true,
       "Quvelta-Quvelta-8-complete"},
      {"6: same component, online wrapper",
       nullptr,
       online,
       {guExists, jreExists, guSame},
       false,
       kGu7},
      {"7: same application",
       nullptr,
       {},
       {guExists, jreExists, guSame,
        "[Extractor] Latest App version is newer or same as our version so will just run\n"},
       false,
       kGu7},
      {"8: newer application",
       nullptr,
       app4,
       {guExists, jreExists, guSame,
        "[Extractor] Our App version is newer than existing latest version so will extract and "
        "run\n",
        jreNote},
       true,
       kGu7},
      {"9: no application",
       [](const std::string& m) { fs::remove_all(m + "/" + kApp3); },
       {},
       {guExists, jreExists, guSame,
        "[Extractor] No app version found and we are offline so will extract\n", jreNote},
       true,
       kGu7},
  };
  for (const RowCase& row : rows) {
    SCOPED_TRACE(row.name);
    StartInstalled();
    // Must follow StartInstalled, which would undo the change. Calling an empty std::function
    // throws, hence the test for null.
    if (row.prepare) row.prepare(master_);
    Bundle b = Make(row.recipe);
    RunResult r = RunWrapper(b);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(InOrder(r.log, row.lines));
    // The wrapper logs this line when it decides against extracting, so its absence stands for an
    // install.
    bool extracted =
        r.log.find("[Extractor] Running without extraction now\n") == std::string::npos;
    EXPECT_EQ(extracted, row.installs);
    EXPECT_EQ(TempFolders(master_), Strings{});
    std::optional<Report> report = WaitForReport(b.report);
    ASSERT_TRUE(report);
    // qvstat_app_dir names the component folder that was started, not the application's folder.
    EXPECT_EQ(Value(*report, "prop.qvstat_app_dir"), master_ + "/" + row.runs);
    if (row.installs) {
      // A reinstalled runtime of the same version is the same whole
      // runtime as after a first install.
      ExpectRuntimeFolders(kJre);
    }
  }
}

// An update of the application adds a folder and leaves the old version in place, whole.
TEST_F(WrapperInstallTest, NewerApplicationBesideTheOld) {
  StartInstalled();
  WrapperRecipe app4;
  app4.appVersion = "4";
  Bundle b = Make(app4);
  ASSERT_EQ(RunWrapper(b).status, 0);
  EXPECT_TRUE(Exists(master_ + "/" + kApp3 + "/app.txt"));
  EXPECT_TRUE(Exists(master_ + "/Quvelta-ProbeApp-4-complete/app.txt"));
  ASSERT_TRUE(WaitForReport(b.report));
}

TEST_F(WrapperInstallTest, PrepareOnlyInstallsAndStartsNothing) {
  Bundle b = Make();
  // The word takes effect although another argument stands before it.
  RunResult r = RunWrapper(b, {"x", "QVPREPARE_FOR_LAUNCH_ONLY"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[Extractor] This is an elevated run purely to prepare an installation. "
                       "Will not show UI or launch an app\n"),
            std::string::npos);
  EXPECT_TRUE(Exists(master_ + "/" + kApp3));
  ExpectRuntimeFolders(kJre);
  EXPECT_EQ(r.err.find("ShowSplash"), std::string::npos);
  EXPECT_EQ(r.log.find("Launching"), std::string::npos);
  // Absence cannot be waited for, so an application started by mistake gets a moment to write its
  // report before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(Exists(b.report));
}

TEST_F(WrapperInstallTest, SilentByPropertyAndBySilentParameter) {
  WrapperRecipe byProperty;
  // The same name twice, first "true" and then "false": the run is still silent, so a later value
  // does not take it back. force_spawn behaves differently, see
  // ForcedSpawnStartsTheApplicationsJava.
  byProperty.params = {{"show_no_ui", "true"}, {"show_no_ui", "false"}};
  Bundle b = Make(byProperty);
  RunResult r = RunWrapper(b);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[Extractor] Is silent install is 1\n"), std::string::npos);
  EXPECT_EQ(r.err.find("ShowSplash"), std::string::npos);
  std::optional<Report> report = WaitForReport(b.report);
  ASSERT_TRUE(report);
  EXPECT_EQ(Value(*report, "prop.qvstat_show_no_ui"), "true");

  WrapperRecipe byParameter;
  byParameter.silentParameter = "--quiet";
  Bundle p = Make(byParameter);
  fs::remove(p.report);
  // The silent word is recognised behind other arguments, here in third place.
  RunResult quiet = RunWrapper(p, {"a", "b", "--quiet"});
  ASSERT_EQ(quiet.status, 0);
  EXPECT_NE(quiet.out.find("[Extractor] Is silent install is 1\n"), std::string::npos);
  report = WaitForReport(p.report);
  ASSERT_TRUE(report);
  EXPECT_EQ(Value(*report, "prop.qvstat_show_no_ui"), "true");
  EXPECT_EQ(Value(*report, "prop.qvstat_silent_parameter"), "--quiet");

  // Without the word the run is not silent.
  fs::remove(p.report);
  // "--quiet2" merely begins with the silent word. It must not count, which shows that the whole
  // argument is compared.
  RunResult loud = RunWrapper(p, {"--quiet2"});
  ASSERT_EQ(loud.status, 0);
  EXPECT_NE(loud.out.find("[Extractor] Is silent install is 0\n"), std::string::npos);
  report = WaitForReport(p.report);
  ASSERT_TRUE(report);
  EXPECT_EQ(Value(*report, "prop.qvstat_show_no_ui"), std::nullopt);
}

TEST_F(WrapperInstallTest, LastSuccessfulOptionsReplaceTheLaunchFilesOptions) {
  StartInstalled();
  std::string error;
  fs::create_directories(master_ + "/QVApps");
  // The first option sets the same property as the launch file's -Dqv.probe.opt=launchfile, so the
  // report tells which source won. The second exists only here.
  Strings options = {"-Dqv.probe.opt=lso", "-Dqv.probe.lso=yes"};
  // The file name ends in the runtime's folder name, which ties the saved options to that runtime.
  // A result of 0 means success; otherwise `error` has the reason.
  ASSERT_EQ(WriteLastSuccessfulOptions(master_ + "/QVApps/JRE-LastSuccessfulOptions-" + kJre,
                                       options, error),
            0)
      << error;
  Bundle b = Make();
  RunResult r = RunWrapper(b);
  ASSERT_EQ(r.status, 0);
  std::optional<Report> report = WaitForReport(b.report);
  ASSERT_TRUE(report);
  EXPECT_EQ(Value(*report, "opt"), "lso");
  EXPECT_EQ(Value(*report, "lso"), "yes");
  EXPECT_EQ(Value(*report, "prop.qvstat_jvm_options_count"), "2");
  EXPECT_EQ(Value(*report, "prop.qvstat_jvm_options_0"), "-Dqv.probe.opt=lso");
  EXPECT_NE(r.log.find("[Extractor] Skipping option -Dqv.probe.opt=launchfile\n"),
            std::string::npos);
}

TEST_F(WrapperInstallTest, ForcedSpawnStartsTheApplicationsJava) {
  StartInstalled();
  WrapperRecipe recipe;
  recipe.params = {{"force_spawn", "true"}};
  Bundle b = Make(recipe);
  RunResult r = RunWrapper(b, {"arg"});
  ASSERT_EQ(r.status, 0);
  std::optional<Report> report = WaitForReport(b.report);
  ASSERT_TRUE(report);
  // The command is what tells the two ways of starting apart: a spawned Java runs from the
  // runtime's bin folder under the application's name, an in-process one shows the wrapper itself.
  EXPECT_EQ(Value(*report, "command"), master_ + "/" + kJre + "/bin/ProbeApp");
  EXPECT_EQ(Arguments(*report).back(), "arg");
  EXPECT_EQ(r.out.find("attempting to launch via JNI"), std::string::npos);

  // force_spawn=true then anything else: not forced.
  WrapperRecipe unforced;
  unforced.params = {{"force_spawn", "true"}, {"force_spawn", "yes"}};
  Bundle u = Make(unforced);
  // A report left by the forced run must not be taken for the one of this run.
  fs::remove(u.report);
  ASSERT_EQ(RunWrapper(u).status, 0);
  report = WaitForReport(u.report);
  ASSERT_TRUE(report);
  EXPECT_TRUE(EndsWith(Value(*report, "command").value_or(""), "/Contents/MacOS/wrapper"));
}

TEST_F(WrapperInstallTest, RuntimeWhoseJvmLibraryCannotBeLoadedFallsBackToSpawning) {
  // A runtime whose JVM is the "client" one: the java program finds it
  // through jvm.cfg, the in-process launch finds no JVM library.
  std::string runtime = dir_ / "client-runtime";
  // cp -a keeps links and modes, which the runtime needs to stay usable. The quotes allow for
  // blanks in the paths.
  ASSERT_EQ(system(("cp -a '" + SharedInputs().dir + "/runtime' '" + runtime + "'").c_str()), 0);
  std::string lib = runtime + "/Contents/Home/lib";
  fs::rename(lib + "/server", lib + "/client");
  // KNOWN makes "client" a usable JVM and, being first, the default. IGNORE lets the java program
  // accept -server without looking for the folder that was renamed away.
  WriteFile(lib + "/jvm.cfg", "-client KNOWN\n-server IGNORE\n");
  WrapperRecipe recipe;
  recipe.runtimeArchive = MakeArchive(runtime, dir_ / "client-runtime.p2.l2", Signing::kSharedKey);
  // This must be a first install. With component 7, runtime 100 and application 3 in place, a
  // wrapper of the same versions runs without extraction, as in row 7, and the changed runtime
  // would not be used.
  Bundle b = Make(recipe);
  RunResult r = RunWrapper(b);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[Extractor] JNI launch failed. Attempting legacy spawn instead\n"),
            std::string::npos);
  std::optional<Report> report = WaitForReport(b.report);
  ASSERT_TRUE(report);
  EXPECT_EQ(Value(*report, "command"), master_ + "/" + kJre + "/bin/ProbeApp");
}

TEST_F(WrapperInstallTest, UrlSentWhileTheWrapperRunsReachesTheApplication) {
  StartInstalled();
  // The wrapper waits on the runtime name override file until the URL has
  // been received.
  std::string fifo = master_ + "/QVApps/JreNameOverride";
  fs::create_directories(master_ + "/QVApps");
  // Opening a FIFO for reading blocks until a writer opens it, which holds the wrapper at this
  // point for as long as the test needs.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Bundle b = Make();
  // The escaped bytes must arrive exactly as sent, neither decoded nor escaped a second time; the
  // last check compares the whole string.
  const std::string url = "quvelta://open/document?id=42&name=r%C3%A9sum%C3%A9";
  RunOptions options;
  bool delivered = false;
  options.whileRunning = [&](pid_t, const std::string&, const std::string& errPath) {
    std::string folder = platform::UrlSocketFolder();
    std::string name = platform::UrlSocketName(b.program);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // SendUrl returns an error text, empty on success. It is repeated until the wrapper listens,
      // and not called again after a success, so the URL is delivered once.
      if (!delivered) delivered = platform::SendUrl(folder, name, url).empty();
      // Delivery alone is not enough: the wrapper must also have handled the URL, or releasing the
      // FIFO now could let it start Java too early.
      if (delivered &&
          ReadFile(errPath).find("[Quvelta] [URL] Converted URL to") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Non-blocking: a wrapper that never got this far must not hang the test.
    for (int i = 0; i < 400; ++i) {
      // With O_NONBLOCK, opening for writing fails at once while no reader has the FIFO open, so a
      // valid descriptor means that the wrapper has reached the file.
      int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        ssize_t ignored = write(fd, "-", 1);
        (void)ignored;
        // Closing gives the reader its end of file; without it the wrapper would go on waiting for
        // more of the name.
        close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  RunResult r = RunWrapper(b, {}, options);
  ASSERT_TRUE(delivered);
  ASSERT_EQ(r.status, 0) << r.out;
  // The "-" written above was read as a runtime name and turned down, so the release of the FIFO
  // does not change which runtime starts.
  EXPECT_NE(r.log.find("[JREOverride] Ignoring JRE name -, keeping Mac64JRE\n"), std::string::npos);
  std::optional<Report> report = WaitForReport(b.report);
  ASSERT_TRUE(report);
  EXPECT_EQ(Value(*report, "prop.qvdyna_url_req"), url);
}

}  // namespace
}  // namespace qv::wrappertest
