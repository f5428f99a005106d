#include "platform/app.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/bundle.h"

namespace qv::platform {

std::optional<std::string> BundleNameForProgram(const std::string& programPath) {
  // <bundle>.app/Contents/MacOS/<program>
  std::filesystem::path program(programPath);
  std::filesystem::path macos = program.parent_path();
  std::filesystem::path contents = macos.parent_path();
  std::filesystem::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
      bundle.extension() != ".app") {
    return std::nullopt;
  }
  return PlistString((contents / "Info.plist").string(), "CFBundleName");
}

std::string MainExecutablePath() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

std::optional<std::string> MainBundleName() {
  std::string self = MainExecutablePath();
  if (self.empty()) return std::nullopt;
  return BundleNameForProgram(self);
}

std::string ProcessName() {
  return program_invocation_short_name;
}

bool LoadNib(const std::string& bundlePath, const std::string& nibName, const std::string& type) {
  // There is no nib format and no framework bundle that would hold one on
  // this platform: nothing is loaded and the menu keeps its (empty) items.
  (void)nibName;
  (void)type;
  (void)bundlePath;
  return false;
}

namespace {
// Titles of the application menu; empty, since no nib ever fills it here.
std::vector<std::string>& MenuTitles() {
  static std::vector<std::string> titles;
  return titles;
}
}  // namespace

int ApplicationMenuItemCount() {
  return static_cast<int>(MenuTitles().size());
}

std::string ApplicationMenuItemTitle(int index) {
  if (index < 0 || index >= ApplicationMenuItemCount()) return std::string();
  return MenuTitles()[index];
}

void SetApplicationMenuItemTitle(int index, const std::string& title) {
  if (index < 0 || index >= ApplicationMenuItemCount()) return;
  MenuTitles()[index] = title;
}

void ActivateIgnoringOtherApps() {}

}  // namespace qv::platform
