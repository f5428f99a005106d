// packager launcher: makes the launcher of an installed application, the
// built launcher program with a tail that names the application and its
// install type.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "packager/command.h"
#include "packager/command_args.h"
#include "packager/info_plist.h"
#include "packager/tail_writer.h"

namespace qv::packager {

namespace {

// Makes a launcher in one of two shapes from the same TailFields: a single program file carrying
// its tail, or, with --resources, a bundle folder that keeps the tail in a file of its own. Run
// collects the arguments, fills the fields and picks the writer. The path of the result goes to
// standard output on success alone; errors go to standard error, with status 2 for bad usage and 1
// for a failed write.
constexpr const char* kUsage =
    "packager launcher --app-name NAME --install-type TYPE [--resources] [--launcher PROGRAM] "
    "--out FILE";

// The launcher built beside this tool, unless --launcher names another.
std::string DefaultLauncher() {
#ifdef QV_BUILT_LAUNCHER
  // Set when the tool is compiled.
  return QV_BUILT_LAUNCHER;
#else
  // A relative name, so WriteBundle's copy looks for it in the current folder.
  return "launcher";
#endif
}

// FILE/Contents/{MacOS/launcher, Resources/Tail, Info.plist}.
bool WriteBundle(const std::string& launcher, const std::string& bundle, const TailFields& fields,
                 std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path contents = fs::path(bundle) / "Contents";
  // Folders already there are no error, so the command can run again over its earlier bundle. The
  // second call is skipped after a failure because it would reset `ec` and hide the first error.
  fs::create_directories(contents / "MacOS", ec);
  if (!ec) fs::create_directories(contents / "Resources", ec);
  if (ec) {
    error = "cannot create " + contents.string() + ": " + ec.message();
    return false;
  }
  fs::path program = contents / "MacOS" / "launcher";
  // Without overwrite_existing, a second run would fail on the program left by the first.
  fs::copy_file(launcher, program, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    error = "cannot copy " + launcher + ": " + ec.message();
    return false;
  }
  // The copy takes over the source's mode; this makes it executable for everyone whatever that
  // was.
  chmod(program.c_str(), 0755);
  if (!WriteTailFile((contents / "Resources" / "Tail").string(), fields, {}, error)) return false;
  // CFBundleExecutable has to match the file name used for `program` above, or macOS finds nothing
  // to start. The application name is dereferenced unchecked, so the caller must have set it, as
  // Run does.
  return WriteInfoPlist((contents / "Info.plist").string(),
                        {{"CFBundleExecutable", "launcher"},
                         {"CFBundleName", *fields.appName},
                         {"CFBundlePackageType", "APPL"}},
                        error);
}

int Run(int argc, char** argv) {
  // Optionals tell an option that was not given from one given as empty text.
  std::optional<std::string> appName, installType, out;
  std::string launcher = DefaultLauncher();
  bool resources = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Captures `i` by reference, so taking a value also moves the loop past it. With no word left
    // it returns false and leaves the slot untouched.
    auto value = [&](std::optional<std::string>& slot) {
      if (i + 1 >= argc) return false;
      slot = argv[++i];
      return true;
    };
    // A separate slot, so `launcher` keeps its default until a value has really been read.
    std::optional<std::string> launcherArg;
    bool ok = true;
    if (arg == "--app-name") {
      ok = value(appName);
    } else if (arg == "--install-type") {
      ok = value(installType);
    } else if (arg == "--out") {
      ok = value(out);
    } else if (arg == "--launcher") {
      ok = value(launcherArg);
      if (ok) launcher = *launcherArg;
    } else if (arg == "--resources") {
      resources = true;
    } else {
      return ReportBadUsage("launcher", "unknown argument '" + arg + "'", kUsage);
    }
    if (!ok) {
      return ReportBadUsage("launcher", arg + " needs a value", kUsage);
    }
  }
  if (!appName || !installType || !out) {
    fprintf(stderr, "usage: %s\n", kUsage);
    return 2;
  }
  // --app-name "" has a value and so passes the test above; it is caught here.
  if (appName->empty()) {
    fprintf(stderr, "packager launcher: the application name must not be empty\n");
    return 2;
  }

  TailFields fields;
  fields.appName = *appName;
  fields.installType = *installType;
  std::string error;
  bool written = resources ? WriteBundle(launcher, *out, fields, error)
                           : WriteProgramWithTail(launcher, *out, fields, {}, error);
  if (!written) {
    fprintf(stderr, "packager launcher: %s\n", error.c_str());
    return 1;
  }
  printf("%s\n", out->c_str());
  return 0;
}

}  // namespace

QV_PACKAGER_COMMAND(launcher, "launcher", kUsage,
                    "make an application's launcher (the launcher with its tail)", Run);

}  // namespace qv::packager
