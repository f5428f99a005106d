// What the end-to-end tests with real applications share: a Java desktop
// application installed by Debian is copied into an input folder, packaged
// with one "packager wrap" as a user would, and its bundle is started twice
// under a private X server (Xvfb), the second time on what the first
// installed.
//
// A start passes when the application's main window appears (found by its
// title with xdotool) within a bounded wait, no window with "Error", "Fatal"
// or "Exception" in its title comes up, and the program's output holds no
// Java stack trace but those of the application's own known faults
// (AppRecipe::ownFaults). A screenshot of each start, the program's output and the
// figures of the packaging (bundle size, time of each wrap) are kept in the
// build folder, tests/apps/<name>/, so a failure can be looked at afterwards.
//
// Runs in the sandbox (tests/sandbox.sh): the throwaway home takes the
// install and the applications' own settings.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/ui/xvfb.h"
#include "tests/wrapper/wrapper_fixture.h"

namespace qv::apptest {

using wrappertest::RunResult;

// One application as its user packages it.
struct AppRecipe {
  std::string name;                      // --app-name; also the program's name in the bundle
  std::string mainJar;                   // --main-jar, relative to the input folder
  std::string mainClass;                 // what the JVM is to run (for the checks)
  bool giveMainClass = false;            // --main-class mainClass: a main jar names none
  std::string classPath;                 // --class-path; empty: the packager's default
  std::vector<std::string> natives;      // each one --native
  std::vector<std::string> params;       // each one --param NAME=VALUE
  std::vector<std::string> javaOptions;  // each one --java-option
  std::vector<std::string> userArgs;     // given to the program at each start
  std::vector<std::string> wrapArgs;     // more options of "packager wrap"
  std::string windowTitle;               // xdotool regex of the main window
  // What the application's own code throws at some starts under load, and
  // `java -cp` of the same jars throws as often (tests/apps/
  // first_start_faults.sh measures it): a stack trace that names one of
  // these and runs through none of our classes (quvelta.*) is recorded,
  // not failed. Our part is still judged by the window, the error dialogs
  // and the run log; every other trace fails the start.
  std::vector<std::string> ownFaults;
  // Runs between the two starts: for what the application itself needs
  // after its first start was ended (a lock of its own to go stale).
  std::function<void()> beforeSecondStart;
};

// What one start of the bundle showed.
struct Start {
  RunResult result;  // output of the program (killed once looked at)
  // Its standard output and error without the traces of the application's
  // own known faults (AppRecipe::ownFaults): what the checks look at.
  std::string output;
  bool windowSeen = false;
  double secondsToWindow = 0;       // from the start of the program
  std::vector<std::string> titles;  // every visible window's, at the end
  std::vector<std::string> errorTitles;
  int colours = 0;  // distinct colours of the screenshot
  std::string screenshot;
  // The running JVM's system properties (jcmd VM.system_properties);
  // empty when no JVM of the program answered.
  std::map<std::string, std::string> properties;
};

class AppTest : public wrappertest::WrapperTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The input folder the test fills, below its own folder.
  std::string Input() const { return work_ + "/input"; }

  // Copies `from` to `to` (a file or a whole folder), with links replaced
  // by what they point at; the parent folders of `to` are made.
  void Copy(const std::string& from, const std::string& to);

  // Makes the bundle dist/<name>.app with one "packager wrap" (the key
  // pair is made in SetUp), the runtime cache in the test's own folder;
  // returns the seconds it took, or -1 on failure (a test failure is
  // added). Starts the record in the build folder, tests/apps/<name>/.
  double Wrap(const AppRecipe& app);

  // The first start (it installs), then the second (it just runs); each
  // checked as the file's comment says. Returns both for the test's own
  // checks on what the application got.
  std::vector<Start> StartTwice(const AppRecipe& app);

  // Wraps again with only the last --java-option changed to `option`,
  // which takes the runtime from the cache the first wrap filled, and
  // records the time.
  void Rewrap(AppRecipe app, const std::string& option);

  // The installed version folder of the application ($APPDIR).
  std::string AppDir(const AppRecipe& app) const;

  // Adds a figure to the test's record (XML report, figures.txt and the
  // test's output).
  void Figure(const std::string& key, const std::string& value);

  std::string work_;    // the test's throwaway folder
  std::string output_;  // kept in the build folder
  std::unique_ptr<qv::testing::Xvfb> xvfb_;

  // One start of the bundle, watched (its window, error dialogs, a
  // screenshot as `label`.png), without StartTwice's checks.
  Start StartOnce(const AppRecipe& app, const std::string& label);

 private:
  // One "packager wrap" of `app`, its standard error kept as `log` in the
  // record; the seconds it took, or -1 on failure.
  double RunWrap(const AppRecipe& app, const std::string& log);
};

// A system property of the start's JVM; "(none)" when it has none.
std::string Property(const Start& start, const std::string& key);

// Makes `program` with `args` run with the system's JNI folders
// (/usr/lib/jni, /usr/lib/x86_64-linux-gnu/jni) hidden under an empty tmpfs,
// in a mount namespace of its own; it first prints "system natives: N", the
// count of what /usr/lib/jni then shows.
void HideSystemNatives(std::string& program, std::vector<std::string>& args);

// The class path as a list, from a java.class.path value.
std::vector<std::string> SplitPath(const std::string& classPath);

}  // namespace qv::apptest
