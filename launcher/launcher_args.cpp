/*
 * Sorts the arguments in one pass whose only state is whether the main class has been seen; an
 * error returns at once, with the lists as filled so far.
 */
#include "launcher/launcher_args.h"

#include <cstring>

#include "common/helpers.h"

namespace qv {

LauncherArgs ParseLauncherArgs(int argc, const char* const* argv) {
  LauncherArgs args;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "-cp") == 0 || strcmp(arg, "-classpath") == 0) {
      if (i + 1 >= argc) {
        args.error = std::string("Missing class path after ") + arg;
        return args;
      }
      args.classPath = SplitString(argv[++i], ':');
      continue;
    }
    if (!args.mainClass && arg[0] == '-') {
      // Tested before appending, so 1000 options pass and the 1001st ends the parse.
      if (args.jvmOptions.size() == kLauncherMaxArgs) {
        args.error = "Too many JVM options (more than 1000)";
        return args;
      }
      args.jvmOptions.emplace_back(arg);
    } else if (!args.mainClass) {
      args.mainClass = arg;
    } else {
      // A "-v" after the main class lands here, because mainClass is already set.
      if (args.appArgs.size() == kLauncherMaxArgs) {
        args.error = "Too many application arguments (more than 1000)";
        return args;
      }
      args.appArgs.emplace_back(arg);
    }
  }
  return args;
}

}  // namespace qv
