/*
 * Finds a JDK, reads its version and runs its programs. FindJdk settles on a home folder, checks
 * it for the needed tools and fills the Jdk that FeatureNumber and JdkTool read later. RunTool
 * starts a child that an interrupt can kill, drains its output, waits for it, and turns a bad
 * ending into an error text.
 */
#include "packager/jdk/jdk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "packager/support/interrupt_cleanup.h"
#include "platform/child_process.h"

namespace qv::packager {

namespace {

namespace fs = std::filesystem;

bool IsExecutable(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a program counts. The S_ISREG test keeps out folders, which
  // pass the X_OK test when they can be entered.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The feature version of a JDK from its release file (JAVA_VERSION="17.0.9").
std::string FeatureVersion(const std::string& home) {
  std::ifstream release(home + "/release");
  std::string line;
  while (std::getline(release, line)) {
    // The '=' in the prefix keeps a JAVA_VERSION_DATE line from matching.
    if (line.rfind("JAVA_VERSION=", 0) != 0) continue;
    std::string digits;
    for (char c : line.substr(13)) {
      if (c == '"' && digits.empty()) continue;
      if (c < '0' || c > '9') break;
      digits.push_back(c);
    }
    // "1.8.0" numbers Java 8 as its second part.
    if (digits == "1") {
      // For JAVA_VERSION="1.8.0" the loop above stops at the first dot with "1", and the digits
      // after that dot give "8". With no dot the result is empty.
      size_t dot = line.find('.');
      digits.clear();
      for (size_t i = dot + 1; dot != std::string::npos && i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        digits.push_back(line[i]);
      }
    }
    return digits;
  }
  return "";
}

}  // namespace

bool FindJdk(const std::string& dir, Jdk& jdk, std::string& error) {
  std::string home = dir;
  if (home.empty()) {
    const char* path = getenv("PATH");
    std::stringstream entries(path ? path : "");
    std::string entry;
    while (std::getline(entries, entry, ':')) {
      if (entry.empty()) continue;
      std::string javac = entry + "/javac";
      if (!IsExecutable(javac)) continue;
      std::error_code ec;
      // The home is two levels above the real file: a link /usr/bin/javac to
      // /usr/lib/jvm/x/bin/javac gives /usr/lib/jvm/x, where the link's own path would give /usr.
      fs::path real = fs::canonical(javac, ec);
      if (ec) continue;
      home = real.parent_path().parent_path().string();
      break;
    }
    if (home.empty()) {
      error =
          "no JDK found: javac is not on the PATH; give --jdk DIR (a JDK's home, with "
          "bin/jlink)";
      return false;
    }
  }
  // The first javac found decides: if its home lacks one of these, the search does not go on to
  // later PATH entries.
  for (const char* tool : {"jlink", "jdeps", "jar", "java"}) {
    if (!IsExecutable(home + "/bin/" + tool)) {
      error = home + " is not a JDK (no bin/" + tool +
              "): give --jdk the home of a JDK of Java 11 or later";
      return false;
    }
  }
  jdk.home = home;
  jdk.featureVersion = FeatureVersion(home);
  if (jdk.featureVersion.empty()) jdk.featureVersion = "1";
  return true;
}

int FeatureNumber(const Jdk& jdk) {
  return atoi(jdk.featureVersion.c_str());
}

int ReleaseFeature(const std::string& home) {
  // With no version in the release file the text is empty, which atoi turns into 0.
  return atoi(FeatureVersion(home).c_str());
}

std::string JdkTool(const Jdk& jdk, const char* name) {
  return jdk.home + "/bin/" + name;
}

bool RunTool(const std::vector<std::string>& argv, const std::string& cwd, std::string& output,
             std::string& error) {
  platform::ChildOptions tool;
  tool.args = argv;
  tool.input = platform::ChildStream::kNull;
  tool.output = tool.errors = platform::ChildStream::kPipe;
  tool.workingFolder = cwd;
  platform::Child child = StartChildKilledOnInterrupt(tool);
  if (!child.started()) {
    error = "cannot run " + argv[0] + ": " + strerror(child.error());
    return false;
  }
  // Read before waiting, since a child that fills the pipe blocks until someone reads and would
  // not end.
  output = child.ReadOutput();
  // Off the interrupt's list once it has ended but before it is reaped, so
  // that an interrupt never kills another process that got its number.
  siginfo_t ended{};
  // WNOWAIT leaves the ended child unreaped, so its number stays taken until WaitForChild below
  // collects it. A wait cut short by a signal is started again.
  while (waitid(P_PID, static_cast<id_t>(child.pid()), &ended, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  ChildEnded(child.pid());
  platform::ChildEnd end = platform::WaitForChild(child.pid());
  // A child killed by a signal has not exited, so it counts as a failure too.
  if (end.error == 0 && end.exited && end.exitStatus == 0) return true;
  std::string shown = output.substr(0, 2000);
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
  error = fs::path(argv[0]).filename().string() + " failed" + (shown.empty() ? "" : ": " + shown);
  return false;
}

}  // namespace qv::packager
