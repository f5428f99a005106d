// The launcher's command line, in the style of the java command:
//   [JVM options...] [-cp|-classpath PATH] MainClass [application arguments...]
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv {

// Slots of the JVM option and application argument lists.
inline constexpr size_t kLauncherMaxArgs = 1000;

struct LauncherArgs {
  std::vector<std::string> jvmOptions;
  std::vector<std::string> classPath;  // SplitString of the last -cp/-classpath value
  std::optional<std::string> mainClass;
  std::vector<std::string> appArgs;
  // Set when the line cannot be used: "-cp"/"-classpath" without a value,
  // or more than kLauncherMaxArgs JVM options or application arguments.
  std::optional<std::string> error;
};

// Reads argv[1..argc-1] from left to right: "-cp" or "-classpath" and the
// next argument (whatever it begins with) anywhere give the class path, a
// later one replacing an earlier one; other arguments beginning with "-"
// before the main class are JVM options; the first other argument is the
// main class; everything after it goes to the application.
LauncherArgs ParseLauncherArgs(int argc, const char* const* argv);

}  // namespace qv
