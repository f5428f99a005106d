// Reuse of a Java runtime already installed on the machine, and the version
// check applied to it.
//
// Everything here runs on the extractor's worker thread and blocks it while
// the external commands run; all messages go to the run log. Paths are
// quoted with ShellQuote wherever a shell sees them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/status.h"

namespace qv {

// The version text given to an accepted system runtime.
inline constexpr const char* kSystemJREVersion = "00000000000";

// The exit status with which a compatibility class answers "compatible".
inline constexpr int kJRECompatible = 72;

// The Java feature version in the output of "<javaPath> -version 2>&1":
// for a version text of Java 9 and later ("17.0.15", "9") its leading
// number N of 9 or more; otherwise the component between the first and the
// second dot after the first double quote ("8" for 1.8.0_151). "0" on every
// failure; never empty because of a failure.
std::string JavaCheck(const std::string& javaPath);

// true when JavaCheck(javaPath), read as a decimal integer (leading digits;
// none count as 0), is at least `required` read the same way. An absent
// requirement gives false.
bool CheckJREVersion(const std::string& javaPath, const std::optional<std::string>& required);

// Where the search looks; JRESearch uses the system's values, tests give
// their own.
struct JRESearchPlaces {
  std::string whichCommand = "sh -c \"which java\"";
  std::string autoTestJava = "/opt/JRE_QVAutoTest/Contents/Home/bin/java";
  std::string fallbackHome = "/Library/Internet Plug-Ins/JavaAppletPlugin.plugin";
};

// Runs the compatibility class of the component in the version folder
// `componentFolder` of the master folder with the java `javaPath`, waited
// for: the child's exit status (kJRECompatible means compatible). Given by
// the program, which knows how to launch.
using CompatibilityTest =
    std::function<int(const std::string& componentFolder, const std::string& javaPath)>;

// Looks for one runtime on the machine (the java on the search path after
// following at most kMaxLinksFollowed symbolic links, else the fallback
// plug-in), accepts it when it has bin/java and bin/unpack200, a version of
// at least `required`, and `compatible` answers kJRECompatible for it and
// the newest "Quvelta" component in masterFolder. Then the runtime home is
// copied (links followed) to a new temporary folder in masterFolder; when
// the copy and its mode change succeeded and its bin/java runs and passes
// the version check, destOut receives that folder and versionOut becomes
// kSystemJREVersion. A failed copy is removed, logged, and leaves both
// outputs as they were, as when nothing was accepted; all of that is Ok.
// Refused (logged) when a candidate passed but masterFolder holds no
// "Quvelta" component: the run cannot go on (the wrapper ends with 1).
Status JRESearch(std::string& versionOut, bool autoTest, const std::optional<std::string>& required,
                 const std::string& masterFolder, std::string& destOut,
                 const CompatibilityTest& compatible);

inline constexpr int kMaxLinksFollowed = 40;

Status JRESearchIn(const JRESearchPlaces& places, std::string& versionOut, bool autoTest,
                   const std::optional<std::string>& required, const std::string& masterFolder,
                   std::string& destOut, const CompatibilityTest& compatible);

}  // namespace qv
