// packager launchfile: writes a component's or application's QuveltaLaunch
// from its fields, so that nobody writes the byte format by hand.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "launch/launch_file.h"
#include "packager/command.h"
#include "packager/command_args.h"

namespace qv::packager {

namespace {

// Turns the command line into one LaunchFile value and hands it to WriteLaunchFile. Run starts
// from defaults, lets the options overwrite or extend them in the order given, and settles the
// four version-dependent fields only after the loop, when the format version is final. A command
// line that cannot be used returns 2 before anything is written; a failure of the writer returns
// 1.
constexpr const char* kUsage =
    "packager launchfile --out FILE --class MAIN_CLASS [--app-name NAME]\n"
    "         [--classpath ENTRY]... [--arg TEXT]... [--jvm-option OPTION]...\n"
    "         [--compat-class CLASS] [--post-install CLASS] [--pre-uninstall CLASS]\n"
    "         [--xmx MB] [--xms MB] [--on-update CLASS] [--icns NAME] [--url-required]\n"
    "         [--must-fork] [--format-version N]\n"
    "  Class path entries are relative to the version folder; --arg texts follow the\n"
    "  launch-properties path; JVM options apply when no LSO file gives any.\n"
    "  The format version defaults to 6 (every field).";

int Run(int argc, char** argv) {
  LaunchFile launch;
  launch.version = 6;
  launch.appName = "QuveltaApp";
  std::string out;
  // Optional, because after the loop an option that was not given must still be told from one
  // given with an empty text.
  std::optional<std::string> compat, postInstall, preUninstall;
  bool mustFork = false;
  bool haveClass = false;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // The options without a value must be known before a value is fetched; otherwise they would
    // swallow the next argument, or be refused as the last one.
    bool flag = option == "--url-required" || option == "--must-fork";
    if (!flag && i + 1 >= argc) {
      return ReportBadUsage("launchfile", option + " needs a value", kUsage);
    }
    // The next argument is taken whatever it looks like, so "--arg --must-fork" stores the text
    // "--must-fork" and does not set the flag.
    const char* value = flag ? "" : argv[++i];
    if (option == "--out") {
      out = value;
    } else if (option == "--class") {
      launch.mainClass = value;
      haveClass = true;
    } else if (option == "--app-name") {
      launch.appName = value;
    } else if (option == "--classpath") {
      launch.classpath.emplace_back(value);
    } else if (option == "--arg") {
      launch.extraArgs.emplace_back(value);
    } else if (option == "--jvm-option") {
      launch.appJvmOptions.emplace_back(value);
    } else if (option == "--compat-class") {
      compat = value;
    } else if (option == "--post-install") {
      postInstall = value;
    } else if (option == "--pre-uninstall") {
      preUninstall = value;
    } else if (option == "--on-update") {
      launch.classOnUpdate = value;
    } else if (option == "--icns") {
      launch.osIcns = value;
    } else if (option == "--url-required") {
      launch.urlRequired = true;
    } else if (option == "--must-fork") {
      mustFork = true;
    } else if (option == "--xmx" || option == "--xms" || option == "--format-version") {
      // With the limits of long as bounds, ParseNumber refuses only text that is not a whole
      // decimal number or that overflows.
      std::optional<long> number = ParseNumber(value, LONG_MIN, LONG_MAX);
      if (!number) return ReportBadUsage("launchfile", "bad argument " + option, kUsage);
      if (option == "--xmx") launch.jvmMemOld = *number;
      if (option == "--xms") launch.jvmStackOld = *number;
      if (option == "--format-version") launch.version = *number;
    } else {
      return ReportBadUsage("launchfile", "bad argument " + option, kUsage);
    }
  }
  if (out.empty() || !haveClass) {
    fprintf(stderr, "usage: %s\n", kUsage);
    return 2;
  }
  // Fields of the chosen format version are always written ("" when not
  // given); a field given for a version that does not carry it is refused
  // by the writer rather than silently lost.
  if (launch.version >= 3 || compat) launch.jreCompatibilityClass = compat.value_or("");
  // With format version 3, an absent --post-install leaves the field unset, while a given one sets
  // it and so reaches the writer's refusal. With version 6 an absent option becomes "".
  if (launch.version >= 4 || postInstall) launch.postInstallClass = postInstall.value_or("");
  if (launch.version >= 4 || preUninstall) launch.preUninstallClass = preUninstall.value_or("");
  if (launch.version >= 6 || mustFork) launch.mustFork = mustFork;

  std::string error;
  if (WriteLaunchFile(out, launch, error) != 0) {
    fprintf(stderr, "packager launchfile: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

QV_PACKAGER_COMMAND(launchfile, "launchfile", kUsage, "write a QuveltaLaunch launch file", Run);

}  // namespace qv::packager
