// packager launchfile: writes a component's or application's QuveltaLaunch
// from its fields, so that nobody writes the byte format by hand.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "launch/launch_file.h"
#include "packager/commands/command.h"
#include "packager/support/command_args.h"

namespace qv::packager {

namespace {

// Turns command line options into a LaunchFile and has WriteLaunchFile put it on disk. Run starts
// from defaults, walks the given options and stores each value in its field, collecting the
// repeatable ones in lists. Fields that depend on the format version are held back until the whole
// line has been read, because --format-version may come after them. Only then are they set, the
// parent folder made and the file written.
constexpr const char* kUsage =
    "packager launchfile --out FILE --class MAIN_CLASS [--app-name NAME]\n"
    "         [--classpath ENTRY]... [--arg TEXT]... [--jvm-option OPTION]...\n"
    "         [--compat-class CLASS] [--post-install CLASS] [--pre-uninstall CLASS]\n"
    "         [--xmx MB] [--xms MB] [--on-update CLASS] [--icns NAME] [--url-required]\n"
    "         [--must-fork] [--format-version N]\n"
    "\n"
    "Writes the QuveltaLaunch launch file of a component or an application ('packager wrap\n"
    "--input' writes both itself).\n"
    "  --class          the main class, dotted (com.example.Main)\n"
    "  --app-name       the name of the java copy for spawned launches (default\n"
    "                   QuveltaApp)\n"
    "  --classpath      a class path entry, relative to the version folder (repeatable)\n"
    "  --arg            an argument of main, before the launch-properties path\n"
    "  --jvm-option     a JVM option, used when the runtime's LSO file gives none\n"
    "  --compat-class   the class that answers a runtime check with exit status 72\n"
    "  --format-version 1 to 6 (default 6, every field); a field the version does not\n"
    "                   carry is refused\n"
    "Parent folders of FILE are created.\n"
    "\n"
    "Example:\n"
    "  packager launchfile --out app/QuveltaLaunch --class com.example.Main \\\n"
    "      --classpath app.jar";

int Run(int argc, char** argv) {
  // The defaults are set before the options are read, so a given option simply replaces them.
  LaunchFile launch;
  launch.version = 6;
  launch.appName = "QuveltaApp";
  std::string out;
  // Kept as optionals so that "not given" differs from "given as empty text"; the version rules
  // after the loop depend on that difference.
  std::optional<std::string> compat, postInstall, preUninstall;
  bool mustFork = false;
  bool haveClass = false;
  int status = 0;
  std::optional<CommandLine> line = CommandLine::Parse("launchfile", kUsage, argc, argv,
                                                       {{"--out"},
                                                        {"--class"},
                                                        {"--app-name"},
                                                        {"--classpath"},
                                                        {"--arg"},
                                                        {"--jvm-option"},
                                                        {"--compat-class"},
                                                        {"--post-install"},
                                                        {"--pre-uninstall"},
                                                        {"--on-update"},
                                                        {"--icns"},
                                                        {"--url-required", false},
                                                        {"--must-fork", false},
                                                        {"--xmx"},
                                                        {"--xms"},
                                                        {"--format-version"}},
                                                       0, &status);
  if (!line) return status;
  if (int bad = line->RequireAll("launchfile", kUsage,
                                 {{"--out", "FILE, the launch file to write"},
                                  {"--class", "MAIN_CLASS, the class with main"}})) {
    return bad;
  }
  // A repeatable option adds an entry each time it turns up, while for the others a later value
  // replaces an earlier one.
  for (const auto& [option, text] : line->Given()) {
    const char* value = text.c_str();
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
      // A switch has no value to read; being present is what sets it.
      launch.urlRequired = true;
    } else if (option == "--must-fork") {
      mustFork = true;
    } else {
      // What remains is --xmx, --xms and --format-version, all numbers. A new text option added to
      // the parser's list needs its own branch above, or its value would be taken for a number
      // here.
      std::optional<long> number = ParseNumber(value, LONG_MIN, LONG_MAX);
      if (!number) {
        return ReportBadUsage("launchfile", option + " needs a number, not '" + text + "'", kUsage);
      }
      if (option == "--xmx") launch.jvmMemOld = *number;
      // The --xms value is kept in jvmStackOld and the --xmx value in jvmMemOld; keep this pairing
      // when touching either.
      if (option == "--xms") launch.jvmStackOld = *number;
      if (option == "--format-version") launch.version = *number;
    }
  }
  // RequireAll has already asked for both options; this also stops an empty --out text, which
  // would leave no path to write to. Status 2 marks wrong usage, 1 a failed write.
  if (out.empty() || !haveClass) {
    fprintf(stderr, "usage: %s\n", kUsage);
    return 2;
  }
  // Fields of the chosen format version are always written ("" when not
  // given); a field given for a version that does not carry it is refused
  // by the writer rather than silently lost.
  if (launch.version >= 3 || compat) launch.jreCompatibilityClass = compat.value_or("");
  // With version 4 and no --post-install the field is set to empty text. With version 3 it stays
  // unset, unless the option was given: then it is set anyway, so that the writer sees it and
  // refuses.
  if (launch.version >= 4 || postInstall) launch.postInstallClass = postInstall.value_or("");
  if (launch.version >= 4 || preUninstall) launch.preUninstallClass = preUninstall.value_or("");
  // Here the switch's own value decides: version 5 without --must-fork leaves the field unset,
  // version 5 with it sets true and so reaches the writer's refusal, and version 6 stores true or
  // false.
  if (launch.version >= 6 || mustFork) launch.mustFork = mustFork;

  std::string error;
  std::error_code ec;
  // A plain file name has an empty parent path, so the folder step is skipped and ec stays clear.
  std::filesystem::path parent = std::filesystem::path(out).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec)
    return ReportFailure("launchfile", "cannot create " + parent.string() + ": " + ec.message());
  // This writer returns 0 for success, so the test is the reverse of the usual one for writers
  // that return true.
  if (WriteLaunchFile(out, launch, error) != 0) {
    fprintf(stderr, "packager launchfile: %s\n", error.c_str());
    return 1;
  }
  // Shows the version and main class as stored, so a default version of 6 is visible even when no
  // option named it.
  printf("packager launchfile: wrote %s (format version %ld, main class %s)\n", out.c_str(),
         launch.version, launch.mainClass.c_str());
  return 0;
}

}  // namespace

// Ties the word "launchfile" to its usage text, its summary and Run.
QV_PACKAGER_COMMAND(launchfile, "launchfile", kUsage, "write a QuveltaLaunch launch file", Run);

}  // namespace qv::packager
