#include "packager/support/tool_paths.h"

#include <filesystem>
#include <system_error>

#include "common/layout.h"

namespace qv::packager {

namespace {

namespace fs = std::filesystem;

#ifdef QV_VERSION
constexpr char kVersion[] = QV_VERSION;
#else
constexpr char kVersion[] = "unknown";
#endif

// Set before any lookup (UsePackagerProgram), read afterwards.
std::string& ProgramOverride() {
  static std::string program;
  return program;
}

// Below the installed tree's PREFIX/lib/quvelta, and below the build tree
// (paths relative to the build folder, which holds packager/packager).
struct Place {
  const char* installed;
  const char* built;
};

Place PlaceOf(ToolPart part) {
  switch (part) {
    case ToolPart::kWrapper:
      return {"wrapper", "wrapper/wrapper"};
    case ToolPart::kLauncher:
      return {"launcher", "launcher/launcher"};
    case ToolPart::kComponent:
      return {"component", "component"};
    case ToolPart::kUnpack200:
      return {"unpack200", "tools/unpack200/unpack200"};
    case ToolPart::kPack200:
      return {"pack200", "tools/unpack200/pack200"};
    case ToolPart::kJarInfo:
      return {"jarinfo.jar", "packager/jarinfo.jar"};
  }
  return {"", ""};
}

bool IsFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool IsThere(ToolPart part, const std::string& path) {
  if (part != ToolPart::kComponent) return IsFile(path);
  return IsFile(fs::path(path) / "component.jar") && IsFile(fs::path(path) / "updates.jar") &&
         IsFile(fs::path(path) / "updates/quvelta/component/Updates.class") &&
         IsFile(fs::path(path) / layout::kLzmaToolName);
}

}  // namespace

std::string ToolPartName(ToolPart part) {
  switch (part) {
    case ToolPart::kWrapper:
      return "the wrapper program";
    case ToolPart::kLauncher:
      return "the launcher program";
    case ToolPart::kComponent:
      return "the shipped component (component.jar, lzma64, updates.jar and updates/)";
    case ToolPart::kUnpack200:
      return "the runtime's unpack200 tool";
    case ToolPart::kPack200:
      return "the pack200 tool";
    case ToolPart::kJarInfo:
      return "the jar reader (jarinfo.jar)";
  }
  return "a part";
}

std::vector<std::string> ToolPartCandidates(ToolPart part, const std::string& programFile) {
  // The program sits in PREFIX/bin or in BUILD/packager: either way the
  // folder above its own is the root of the layout.
  fs::path root = fs::path(programFile).parent_path().parent_path();
  Place place = PlaceOf(part);
  return {(root / "lib" / "quvelta" / place.installed).lexically_normal().string(),
          (root / place.built).lexically_normal().string()};
}

bool FindToolPart(ToolPart part, std::string& path, std::string& error) {
  std::string program = PackagerProgram();
  if (program.empty()) {
    error = "cannot find " + ToolPartName(part) +
            ": the packager's own program file (/proc/self/exe) cannot be read";
    return false;
  }
  std::vector<std::string> candidates = ToolPartCandidates(part, program);
  for (const std::string& candidate : candidates) {
    if (IsThere(part, candidate)) {
      path = candidate;
      return true;
    }
  }
  error = "cannot find " + ToolPartName(part) + " of the packaging tool; looked for";
  for (size_t i = 0; i < candidates.size(); ++i) {
    error += (i == 0 ? " " : " and ") + candidates[i];
  }
  error += " (is the tool installed whole?)";
  return false;
}

std::string PackagerProgram() {
  if (!ProgramOverride().empty()) return ProgramOverride();
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "" : self.string();
}

void UsePackagerProgram(const std::string& programFile) {
  ProgramOverride() = programFile;
}

const char* ToolVersion() {
  return kVersion;
}

}  // namespace qv::packager
