// What the wrapper's end-to-end tests share: the signed archives they pack
// into tails (built once per test program from the project's runtime and the
// probe classes), bundles made from the built wrapper, a runner that starts
// the real program and collects its output, and readers for what the Java
// side reported.
//
// The tests run in the sandbox (tests/sandbox.sh): the home folder is a
// throwaway one, and the environment binds a private folder over /tmp, so
// that the URL socket folder and the test switches' fixed paths stay inside
// the test's own folder.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/tail.h"
#include "integrity/signature.h"
#include "tests/support/test_dir.h"

namespace qv::wrappertest {

// Built programs and inputs of this build tree.
std::string BuiltWrapper();
std::string TestBuildWrapper();
std::string TestRuntime();

// Installed once for the whole test program: skips everything when not in
// the sandbox, binds a private folder over /tmp.
void InstallSandboxEnvironment();
bool InSandbox();

// Everything the tails are made of, made once per test program.
struct Inputs {
  std::string dir;  // holds every file below; lives as long as the program
  std::string publicKeyHex;
  std::string png;               // a small PNG image
  std::string componentArchive;  // signed: QuveltaLaunch, probe classes, cacerts
  std::string runtimeArchive;    // signed: the project's runtime bundle
  std::string appArchive;        // signed: the application's files
  const rsa_key* key = nullptr;  // the signing key (private)
};
const Inputs& SharedInputs();

// The cacerts file that comes with the component (its content, to find it
// again in an installed runtime).
extern const char kComponentCacerts[];

// A second signing key's archive of `folder`, or an unsigned one, for the
// tests of archives that must fail.
enum class Signing { kSharedKey, kOtherKey, kUnsigned };
std::string MakeArchive(const std::string& folder, const std::string& outPath, Signing signing,
                        int preset = 0);

// One tail entry file: the raw bytes of one archive entry.
std::string EntryFile(const std::string& path, int type, const std::string& entryPath,
                      const std::string& dataFile);
std::string EntryFileOfBytes(const std::string& path, int type, const std::string& entryPath,
                             const std::string& data);

struct WrapperRecipe {
  std::string appName = "ProbeApp";
  std::string appVersion = "3";    // "" : online wrapper
  std::string jreVersion = "100";  // "" : no runtime in the tail
  std::string guVersion = "7";     // "" : no component
  std::string minSplashMs = "0";
  std::optional<std::string> publicKeyHex;  // default: the shared key
  std::string canOverrideSplash;
  std::string installType = "perm_user";
  std::string silentParameter;
  std::string requiredJavaVersion;
  std::string updateUrl = "http://0.0.254.254";
  std::string skipSystemJre;
  std::vector<DynamicParam> params;  // "probe_report" is added first
  std::string jreName = "Mac64JRE";  // added as "jre_name" unless empty
  std::string bundleName = "Probe App";

  bool withParams = true;
  bool tailInResources = false;  // Contents/Resources/Tail instead of appended
  bool withTail = true;
  // Entry files replacing the default ones, by index from 0; a missing
  // index keeps the default, an empty path drops that entry and all after.
  std::map<int, std::string> entries;
  std::string runtimeArchive;  // default: the shared one
  // The wrapper as built for tests (tests/support/test_knobs.cpp): the
  // shipped one plus the test knobs of its environment.
  bool testBuild = false;
};

struct Bundle {
  std::string app;      // <dir>/<name>.app
  std::string program;  // Contents/MacOS/wrapper
  std::string report;   // where the probe writes
};

// Makes the bundle in `dir`.
Bundle MakeBundle(const WrapperRecipe& recipe, const std::string& dir);

struct RunOptions {
  std::vector<std::string> env;  // "NAME=value" added or replacing
  std::string cwd;
  int timeoutSeconds = 90;
  // Another user to run as (its user and group id, no other groups).
  std::optional<uid_t> asUser;
  // Called once the program has started, with its pid and the paths its
  // standard output and error go to.
  std::function<void(pid_t, const std::string& outPath, const std::string& errPath)> whileRunning;
};

struct RunResult {
  int status = -1;  // exit status; -1 when killed
  bool timedOut = false;
  std::string out;
  std::string err;
  std::string log;  // the newest run log file of the master folder, if any
};

// Runs a program with `args` in its own process group (without DISPLAY
// unless `options.env` names one) and waits for it, killing it after the
// timeout. What it leaves running (a spawned application) is ended by
// KillLeftovers. `masterFolder`, when given, is where the run log is read.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options = {}, const std::string& masterFolder = "");

// ~/Library/Application Support/Quvelta-<appName>.
std::string MasterFolderOf(const std::string& appName);
// Removes ~/Library.
void ClearLibrary();

// Every path below `folder` that starts with `prefix`, with its kind and
// size (or link text); run logs and the install lock aside. For telling
// whether a run changed what other runs may pick.
std::map<std::string, std::string> FolderTree(const std::string& folder,
                                              const std::string& prefix = "");
// FolderTree with every entry's mode and every file's content digest, for
// telling whether a run changed any byte of what other runs may pick.
std::map<std::string, std::string> FolderContents(const std::string& folder,
                                                  const std::string& prefix = "");
// Every path below `folder` with what it holds: a file's mode, size and
// mixed digest, a folder's mode, a link's text. For telling whether a
// folder is exactly what a whole install leaves. The runtime's class-data
// archive (classes.jsa), which every install dumps anew with other bytes,
// counts by its mode, size and magic number.
std::map<std::string, std::string> ContentTree(const std::string& folder);
// The "-complete" folders of a master folder (those a run may pick), each
// with its ContentTree.
std::map<std::string, std::map<std::string, std::string>> CompleteFolderTrees(
    const std::string& master);
// The "QuveltaTemp-" entries of a master folder.
std::vector<std::string> TempFolders(const std::string& master);

// Entry names of a folder, sorted; empty when it cannot be listed.
std::vector<std::string> Entries(const std::string& folder);
bool Exists(const std::string& path);
bool IsSymlink(const std::string& path);
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& content);

// The probe's report: its lines as key and value, in order.
using Report = std::vector<std::pair<std::string, std::string>>;
// Waits up to `seconds` for the report file; std::nullopt when none came.
std::optional<Report> WaitForReport(const std::string& path, int seconds = 30);
// The value of the first line with `key`, or std::nullopt.
std::optional<std::string> Value(const Report& report, const std::string& key);
// Every arg.N in order.
std::vector<std::string> Arguments(const Report& report);

// Kills every process of the process group (a spawned application) that a
// run left behind.
void KillLeftovers();

bool Contains(const std::string& text, const std::string& part);

// The base of the end-to-end fixtures: skips outside the sandbox, starts
// every test from an empty ~/Library and ends what a run left running.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Bundle Make(const WrapperRecipe& recipe = {});
  RunResult RunWrapper(const Bundle& b, const std::vector<std::string>& args = {},
                       const RunOptions& options = {});

  testing::TempDir dir_;
  std::string master_;  // of the default recipe's application
};

}  // namespace qv::wrappertest
