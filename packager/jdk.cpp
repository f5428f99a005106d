/*
 * Finds a JDK and runs its programs. FindJdk settles the home folder first, from the argument or
 * from javac on the PATH, then checks the programs in it and reads the version from the release
 * file; the Jdk it fills is what FeatureNumber and JdkTool work on. RunTool is separate from that
 * state: it spawns one child, collects everything the child prints through a pipe, then waits for
 * it and turns the exit status into a result.
 */
#include "packager/jdk.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace qv::packager {

namespace {

namespace fs = std::filesystem;

bool IsExecutable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The feature version of a JDK from its release file (JAVA_VERSION="17.0.9").
std::string FeatureVersion(const std::string& home) {
  // A missing release file needs no check: getline fails at once and the result is the empty
  // string.
  std::ifstream release(home + "/release");
  std::string line;
  while (std::getline(release, line)) {
    if (line.rfind("JAVA_VERSION=", 0) != 0) continue;
    std::string digits;
    // Skips the opening quote and stops at the first character that is no digit, so "17.0.9" gives
    // 17 and "21-ea" gives 21.
    for (char c : line.substr(13)) {
      if (c == '"' && digits.empty()) continue;
      if (c < '0' || c > '9') break;
      digits.push_back(c);
    }
    // "1.8.0" numbers Java 8 as its second part.
    if (digits == "1") {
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
      // Distributions often put javac on the PATH as a chain of links. Resolved,
      // /opt/jdk/bin/javac loses two path parts and leaves /opt/jdk as the home.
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
  for (const char* tool : {"jlink", "jdeps", "jar", "java"}) {
    if (!IsExecutable(home + "/bin/" + tool)) {
      error = home + " is not a JDK (no bin/" + tool +
              "): give --jdk the home of a JDK of Java 11 or later";
      return false;
    }
  }
  jdk.home = home;
  jdk.featureVersion = FeatureVersion(home);
  // Keeps the version a number below 9, which callers can compare; ReleaseFeature has no such
  // fallback and gives 0.
  if (jdk.featureVersion.empty()) jdk.featureVersion = "1";
  return true;
}

int FeatureNumber(const Jdk& jdk) {
  return atoi(jdk.featureVersion.c_str());
}

int ReleaseFeature(const std::string& home) {
  return atoi(FeatureVersion(home).c_str());
}

std::string JdkTool(const Jdk& jdk, const char* name) {
  return jdk.home + "/bin/" + name;
}

bool RunTool(const std::vector<std::string>& argv, const std::string& cwd, std::string& output,
             std::string& error) {
  int pipeFds[2];
  // Close-on-exec drops both original pipe ends in the child, while the duplicates made below for
  // its output streams stay open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = std::string("cannot run ") + argv[0] + ": " + strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or the read loop would wait forever for an end of file.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    error = "cannot run " + argv[0] + ": " + strerror(spawned);
    return false;
  }
  // The pipe is drained before waitpid: a child that fills the pipe blocks until someone reads, so
  // waiting first could hang both.
  output.clear();
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as a failure too, since WIFEXITED is then false.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::string shown = output.substr(0, 2000);
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
  error = fs::path(argv[0]).filename().string() + " failed" + (shown.empty() ? "" : ": " + shown);
  return false;
}

}  // namespace qv::packager
