// The JDK the packaging tool makes runtimes with, and how it runs the JDK's
// programs: as child processes with argument lists, never through a shell,
// without the JVM's performance-data files (which would land in the
// machine's /tmp). Everything runs on the calling thread; failures come
// back as false with a message in `error` that says what to change.
#pragma once

#include <string>
#include <vector>

namespace qv::packager {

// A JDK: its home and its feature version ("17"; "1" when its release file
// names none).
struct Jdk {
  std::string home;
  std::string featureVersion;
};

// `dir` when given (it must hold bin/java, bin/jlink, bin/jdeps and
// bin/jar), else the JDK that the first javac on the PATH belongs to
// (links followed).
bool FindJdk(const std::string& dir, Jdk& jdk, std::string& error);

// The feature version as a number (0 when unknown).
int FeatureNumber(const Jdk& jdk);

// The feature version of the Java whose home (or image) is `home`, from its
// release file; 0 when it names none.
int ReleaseFeature(const std::string& home);

// The path of the JDK's program `name` (bin/<name>).
std::string JdkTool(const Jdk& jdk, const char* name);

// Runs `argv` (in `cwd` when given) with standard input from /dev/null and
// standard output and error together into `output`; true when it exited
// with 0. On failure `error` names the program and holds the start of what
// it printed.
bool RunTool(const std::vector<std::string>& argv, const std::string& cwd, std::string& output,
             std::string& error);

}  // namespace qv::packager
