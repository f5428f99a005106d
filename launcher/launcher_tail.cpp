#include "launcher/launcher_tail.h"

#include <cstdio>
#include <vector>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/log.h"
#include "common/process.h"
#include "config/tail.h"

namespace qv {

namespace {

constexpr const char* kTailLabels[10] = {"App Name",
                                         "App Version",
                                         "JRE Version",
                                         "GU Version",
                                         "Min Splash MS",
                                         "Signature Public Key",
                                         "Can Override Splash",
                                         "Install Type",
                                         "Silent Parameter",
                                         "Update URL"};

constexpr const char* kDefaultJreName = "Mac64JRE";

}  // namespace

LauncherTail ReadLauncherTail(const std::string& programPath) {
  // The marker scan reads the whole program byte by byte at every start:
  // give it a large buffer. It outlives the file, which is closed below.
  std::vector<char> buffer(1 << 16);
  FILE* file = fopen(programPath.c_str(), "rb");
  if (!file) {
    LogLine("Failed to extract wrapper tail - couldn't open file %s\n", programPath.c_str());
    EndProcess(1);
  }
  setvbuf(file, buffer.data(), _IOFBF, buffer.size());
  std::array<uint8_t, 128> marker = TailMarker();
  if (FindMarker(file, marker, "Tail")) {
    LogLine("[Launcher] Found tail marker\n");
  } else {
    fclose(file);
    std::string absolute = AbsolutePath(programPath);
    LogLine("[Extractor] The absolute wrapper path is %s\n", absolute.c_str());
    LogLine("[Extractor] The executable name is %s\n", programPath.c_str());
    // A path too long for ParentPath has no executable folder; its fallback
    // would be looked for relative to the working folder, so it is not tried.
    std::optional<std::string> executableDir = ParentPath(absolute);
    LogLine("[Launcher] The executable dir is %s\n", executableDir.value_or("").c_str());
    std::string fallback = PathJoin(executableDir.value_or(""), {"..", "Resources", "Tail"});
    LogLine("[Launcher] No tail found. Trying %s\n", fallback.c_str());
    file = executableDir ? fopen(fallback.c_str(), "rb") : nullptr;
    if (!file) {
      LogLine(
          "[Launcher] ************************* Failed to extract wrapper tail - couldn't "
          "open file %s\n",
          fallback.c_str());
      EndProcess(1);
    }
  }
  LauncherTail tail;
  tail.strings = ReadLauncherTailStrings(file);
  for (size_t i = 0; i < tail.strings.size(); ++i) {
    const std::string& value = tail.strings[i];
    if (value.size() < 100) {
      LogLine("[Launcher] %s = %s\n", kTailLabels[i], value.c_str());
    } else {
      LogLine("[Launcher] %s = %.99s...\n", kTailLabels[i], value.c_str());
    }
  }
  fclose(file);
  return tail;
}

std::string LauncherJreName(const std::string& masterFolder) {
  // The same rules as in the wrapper: a file that others may have planted
  // or changed names no runtime.
  std::string overridePath = PathJoin(masterFolder, {"QVApps", "JreNameOverride"});
  std::string refused;
  FILE* file = OpenTrustedFileForReading(masterFolder, {"QVApps", "JreNameOverride"}, &refused);
  if (!refused.empty()) {
    LogLine("[Launcher] Refusing %s: %s\n", overridePath.c_str(), refused.c_str());
  }
  if (!file) {
    LogLine("No JRE name override!\n");
    return kDefaultJreName;
  }
  std::string name = READSTRING(file, 500);
  fclose(file);
  if (name == "-") {
    LogLine("Ignoring JRE name -, using Mac64JRE\n");
    return kDefaultJreName;
  }
  LogLine("JRE name overridden to %s\n", name.c_str());
  return name;
}

}  // namespace qv
