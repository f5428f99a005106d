/*
 * Expands a menu title in one left-to-right pass, so the inserted name is never rescanned.
 */
#include <string>

#include "wrapper/test_switches.h"

namespace qv::wrapper {

std::string FormatMenuTitle(const std::string& title, const std::string& bundleName) {
  std::string result;
  bool named = false;
  for (size_t i = 0; i < title.size(); ++i) {
    // A '%' at the very end has no partner and is copied.
    if (title[i] == '%' && i + 1 < title.size()) {
      if (title[i + 1] == '%') {
        result += '%';
        ++i;
        continue;
      }
      // Later ones stay: "%@ %@" with "Foo" gives "Foo %@".
      if (title[i + 1] == '@' && !named) {
        result += bundleName;
        named = true;
        ++i;
        continue;
      }
    }
    result += title[i];
  }
  return result;
}

}  // namespace qv::wrapper
