// System runtime search and version check.
#include "runtime/jre_search.h"
#include "common/layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/log.h"

namespace qv {

namespace {

// Leading decimal digits as a number; text without them counts as 0.
long LeadingNumber(const std::string& text) {
  return strtol(text.c_str(), nullptr, 10);
}

std::optional<std::string> LinkTarget(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096, '\0');
  ssize_t n = readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  return target;
}

// The three tests a runtime home must pass, in this order: java, unpack200,
// version.
bool RuntimePasses(const std::string& java, const std::string& unpack200,
                   const std::optional<std::string>& required) {
  return FileExists(java) && FileExists(unpack200) && CheckJREVersion(java, required);
}

}  // namespace

std::string JavaCheck(const std::string& javaPath) {
  std::string command = ShellQuote(javaPath) + " -version 2>&1";
  LogLine("[JavaCheck] Running %s\n", command.c_str());
  std::optional<std::string> output = RunAndCapture(command);
  if (!output) {
    LogLine(
        "[JavaCheck] Version command result for JRE is empty, problem running version check?\n");
    return "0";
  }
  LogLine("[JavaCheck] Version command result for JRE is %s\n", output->c_str());
  size_t quote = output->find('"');
  if (quote == std::string::npos) {
    LogLine("[JavaCheck] Version command result for JRE, first quote is null\n");
    return "0";
  }
  // Java 9 and later number their versions "N.x.y" (or a bare "N"), with the
  // feature release N first; only the older "1.N..." puts it second.
  long feature = 0;
  for (size_t at = quote + 1; at < output->size() && feature < 100000; ++at) {
    char c = (*output)[at];
    if (c < '0' || c > '9') break;
    feature = feature * 10 + (c - '0');
  }
  if (feature >= 9) {
    std::string text = std::to_string(feature);
    LogLine("[JavaCheck] Version command result for JRE, feature version is %s\n", text.c_str());
    return text;
  }
  // The dots are looked for up to the end of the output, not only up to the
  // closing quote.
  size_t firstDot = output->find('.', quote);
  if (firstDot == std::string::npos) {
    LogLine("[JavaCheck] Version command result for JRE, first dot is null\n");
    return "0";
  }
  LogLine("[JavaCheck] Version command result for JRE, first ver is %s\n",
          output->c_str() + firstDot + 1);
  size_t secondDot = output->find('.', firstDot + 1);
  if (secondDot == std::string::npos) {
    LogLine("[JavaCheck] Version command result for JRE, second dot is null\n");
    return "0";
  }
  std::string component = output->substr(firstDot + 1, secondDot - firstDot - 1);
  LogLine("[JavaCheck] Version command result for JRE, second ver is %s\n", component.c_str());
  return component;
}

bool CheckJREVersion(const std::string& javaPath, const std::optional<std::string>& required) {
  std::string detected = JavaCheck(javaPath);
  if (!required) {
    LogLine("[Extractor] Versions for JREs could not be detected (%d,%d)\n", 0, 1);
    return false;
  }
  LogLine("[Extractor] Checking JRE version requirements: %s vs required %s\n", detected.c_str(),
          required->c_str());
  return LeadingNumber(detected) >= LeadingNumber(*required);
}

Status JRESearch(std::string& versionOut, bool autoTest, const std::optional<std::string>& required,
                 const std::string& masterFolder, std::string& destOut,
                 const CompatibilityTest& compatible) {
  return JRESearchIn(JRESearchPlaces{}, versionOut, autoTest, required, masterFolder, destOut,
                     compatible);
}

Status JRESearchIn(const JRESearchPlaces& places, std::string& versionOut, bool autoTest,
                   const std::optional<std::string>& required, const std::string& masterFolder,
                   std::string& destOut, const CompatibilityTest& compatible) {
  std::optional<std::string> which = RunAndCapture(places.whichCommand);
  std::string candidate;
  if (autoTest) {
    candidate = places.autoTestJava;
    LogLine("AutoTesting - will fake possible jave exe to '%s'\n", candidate.c_str());
  } else {
    if (!which) return Status::Ok();
    candidate = *which;
  }
  LogLine("[JRESearch] 'which java' returned '%s'\n", candidate.c_str());

  // A cycle of links must not hold the search for ever. A relative target
  // names a file beside the link, not one below the working directory.
  for (int followed = 0; followed < kMaxLinksFollowed; ++followed) {
    std::optional<std::string> target = LinkTarget(candidate);
    if (!target) break;
    std::string next = *target;
    if (!next.empty() && next[0] != '/') {
      std::string folder = ParentPath(candidate).value_or("");
      next = folder.empty() && candidate.starts_with("/") ? "/" + next : PathJoin(folder, {next});
    }
    LogLine("[JRESearch] Followed link %s -> %s\n", candidate.c_str(), next.c_str());
    candidate = next;
  }

  LogLine("[JRESearch] Searching for 'bin' occurrence\n");
  size_t bin = candidate.rfind("bin");
  LogLine("[JRESearch] Done searching for 'bin'\n");
  if (bin != std::string::npos) {
    candidate.resize(bin);
    LogLine("[JRESearch] Trimmed possibleJavaExe is %s\n", candidate.c_str());
    if (!candidate.empty() && candidate.back() == '/') {
      candidate.pop_back();
      LogLine("[JRESearch] Removed final slash: possibleJavaExe is %s\n", candidate.c_str());
    }
  }
  LogLine("[JRESearch] Final possibleJavaExe is %s\n", candidate.c_str());

  std::string home = candidate;
  std::string java = home + "/bin/java";
  std::string unpack200 = home + "/bin/unpack200";
  LogLine("[JRESearch] Looking at JRE %s\n", java.c_str());
  if (!RuntimePasses(java, unpack200, required)) {
    LogLine("[JRESearch] A JRE does not seem to exist here.\n");
    home = places.fallbackHome;
    java = home + "/Contents/Home/bin/java";
    unpack200 = home + "/Contents/Home/bin/unpack200";
    LogLine("[JRESearch] Looking at JRE %s\n", java.c_str());
  }
  if (!RuntimePasses(java, unpack200, required)) {
    LogLine("[JRESearch] JRE does not exist or does not have unpack200\n");
    return Status::Ok();
  }
  LogLine("[JRESearch] JRE unpack200 exists %s\n", java.c_str());

  std::optional<std::string> component = PickFolder(masterFolder, layout::kComponentName);
  if (!component) {
    LogLine(
        "[JRESearch] ****************************** No latest App version even after download!\n");
    return Status::Refused("no component to test the runtime with");
  }
  if (compatible(*component, java) != kJRECompatible) {
    LogLine("[JRESearch] JRE failed compatibility test\n");
    return Status::Ok();
  }
  LogLine("[JRESearch] JRE is valid, copying...\n");
  std::optional<std::string> made = MakeTempFolder(masterFolder);
  if (!made) {
    LogLine("[JRESearch] Unable to create a temporary folder in %s (%s)\n", masterFolder.c_str(),
            strerror(errno));
    return Status::Ok();
  }
  std::string dest = *made;

  // dest is a new, empty folder of this run: the runtime's contents are
  // copied into it. The shell's word on each command comes back on
  // standard output: cp and chmod say nothing there themselves.
  constexpr char kDone[] = "QV-DONE";
  std::string copy = "cp -LRf " + ShellQuote(home + "/.") + " " + ShellQuote(dest);
  LogLine("[JRESearch] Running %s\n", copy.c_str());
  bool copied =
      RunAndCapture(copy + " && echo " + kDone).value_or("").find(kDone) != std::string::npos;
  std::string chmod = "chmod -R 755 " + ShellQuote(PathJoin(dest, {"bin"}));
  LogLine("[JRESearch] Running %s\n", chmod.c_str());
  (void)RunAndCapture(chmod);
  // A copy cut short (a full disk, a file that cannot be read) must not
  // become the installed runtime: the copy has to have succeeded, and its
  // java has to be there and run.
  std::string copiedJava = dest + java.substr(home.size());
  if (!copied || !CheckJREVersion(copiedJava, required)) {
    LogLine(
        "[JRESearch] ****************************** The copy of the JRE failed, not using it\n");
    RemoveTree(dest);
    return Status::Ok();
  }
  destOut = dest;
  versionOut = kSystemJREVersion;
  return Status::Ok();
}

}  // namespace qv
