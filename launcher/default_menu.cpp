#include "launcher/default_menu.h"

#include "platform/app.h"

namespace qv {

std::string FormatMenuTitle(const std::string& title, const std::string& displayName) {
  // Titles are formats with a single argument; only that one placeholder is
  // filled, so a title with further directives can never read past it.
  std::string out;
  bool filled = false;
  for (size_t i = 0; i < title.size(); ++i) {
    if (title[i] == '%' && i + 1 < title.size()) {
      if (title[i + 1] == '@' && !filled) {
        out += displayName;
        filled = true;
        ++i;
        continue;
      }
      if (title[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += title[i];
  }
  return out;
}

void LoadDefaultMenu() {
  std::string displayName = platform::MainBundleName().value_or(platform::ProcessName());
  platform::LoadNib("/System/Library/Frameworks/JavaVM.framework", "DefaultApp", "nib");
  for (int i = 0; i < platform::ApplicationMenuItemCount(); ++i) {
    std::string title = platform::ApplicationMenuItemTitle(i);
    platform::SetApplicationMenuItemTitle(i, FormatMenuTitle(title, displayName));
  }
}

}  // namespace qv
