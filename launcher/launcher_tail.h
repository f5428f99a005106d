// What the launcher reads from disk before it launches: its own tail and
// the JRE name override of the master folder. Main thread.
#pragma once

#include <array>
#include <string>

namespace qv {

// The ten strings of the launcher's tail, in tail order.
struct LauncherTail {
  std::array<std::string, 10> strings;
  const std::string& appName() const { return strings[0]; }
  const std::string& appVersion() const { return strings[1]; }
  const std::string& installType() const { return strings[7]; }
};

// Reads the tail behind the marker in the program file, or from
// Contents/Resources/Tail beside the executable folder when the program
// holds no marker, and logs each string. Ends the process with status 1
// when neither can be opened.
LauncherTail ReadLauncherTail(const std::string& programPath);

// The JRE component name: the content of masterFolder/QVApps/JreNameOverride
// when that file opens and does not hold exactly "-", else "Mac64JRE".
std::string LauncherJreName(const std::string& masterFolder);

}  // namespace qv
