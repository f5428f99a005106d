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

#include "packager/archive/tail_writer.h"
#include "packager/bundle/info_plist.h"
#include "packager/bundle/wrap.h"
#include "packager/commands/command.h"
#include "packager/support/command_args.h"
#include "packager/support/tool_paths.h"

namespace qv::packager {

namespace {

// Writes a launcher by joining a ready-made launcher program with a small configuration that names
// the application and its install type. Run checks the names, finds the program to start from,
// makes the parent folder and fills the TailFields. From there the output takes one of two shapes:
// a single program file carrying its tail, or, through WriteBundle, an application bundle with the
// tail in a file of its own. Both shapes get the same fields, and appName must be set in them
// before WriteBundle runs, since it reads that field for the bundle's name.
constexpr const char* kUsage =
    "packager launcher --app-name NAME [--install-type TYPE] [--resources]\n"
    "         [--launcher PROGRAM] --out FILE\n"
    "\n"
    "Makes the launcher of an installed application: the launcher program with a\n"
    "configuration naming the application and where it is installed, so that it starts\n"
    "the application with the newest runtime the wrapper installed (the runtime named\n"
    "Mac64JRE unless the master folder's QVApps/JreNameOverride names another).\n"
    "  --app-name NAME      the application's name, as given to 'packager wrap'\n"
    "  --install-type TYPE  as given to 'packager wrap': perm_user (default, for the\n"
    "                       current user, in ~/Library/Application Support), perm_all\n"
    "                       (for all users, in /Library/Application Support) or temp\n"
    "  --resources          FILE is a bundle X.app: Contents/MacOS/launcher and the\n"
    "                       configuration in Contents/Resources/Tail\n"
    "  --launcher PROGRAM   the launcher to start from (default: the packaging tool's own)\n"
    "Parent folders of FILE are created.\n"
    "\n"
    "Example:\n"
    "  packager launcher --app-name Hello --out dist/hello-launcher\n"
    "  dist/hello-launcher -cp hello.jar Hello";

// FILE/Contents/{MacOS/launcher, Resources/Tail, Info.plist}.
bool WriteBundle(const std::string& launcher, const std::string& bundle, const TailFields& fields,
                 std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path contents = fs::path(bundle) / "Contents";
  fs::create_directories(contents / "MacOS", ec);
  // Runs only if the first folder was made; otherwise this call would reset ec and the first error
  // would be lost.
  if (!ec) fs::create_directories(contents / "Resources", ec);
  if (ec) {
    error = "cannot create " + contents.string() + ": " + ec.message();
    return false;
  }
  fs::path program = contents / "MacOS" / "launcher";
  // Overwriting lets the command run again on an existing bundle and replace its program.
  fs::copy_file(launcher, program, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    error = "cannot copy " + launcher + ": " + ec.message();
    return false;
  }
  // Set explicitly, so the program can be run by everyone whatever mode the source file had.
  chmod(program.c_str(), 0755);
  // The copied program stays unchanged in this shape; its configuration is found beside it in
  // Resources instead of at its end.
  if (!WriteTailFile((contents / "Resources" / "Tail").string(), fields, {}, error)) return false;
  // CFBundleExecutable has to match the file name used under Contents/MacOS above, because macOS
  // looks there for the program to start. Renaming one means renaming the other.
  return WriteInfoPlist((contents / "Info.plist").string(),
                        {{"CFBundleExecutable", "launcher"},
                         {"CFBundleName", *fields.appName},
                         {"CFBundlePackageType", "APPL"}},
                        error);
}

// Returns 0 once the launcher is written. The checks come before the first folder is made, so a
// refused name or install type leaves nothing on disk.
int Run(int argc, char** argv) {
  int status = 0;
  std::optional<CommandLine> line = CommandLine::Parse(
      "launcher", kUsage, argc, argv,
      {{"--app-name"}, {"--install-type"}, {"--out"}, {"--launcher"}, {"--resources", false}}, 0,
      &status);
  if (!line) return status;
  if (int bad = line->RequireAll("launcher", kUsage,
                                 {{"--app-name", "NAME, the installed application's name"},
                                  {"--out", "FILE, the launcher to write"}})) {
    return bad;
  }
  std::optional<std::string> appName = line->Value("--app-name");
  // Without the option the install type is perm_user, which then passes the same check as a typed
  // one.
  std::optional<std::string> installType = line->Value("--install-type", "perm_user");
  std::optional<std::string> out = line->Value("--out");
  std::string launcher = line->Value("--launcher");
  bool resources = line->Has("--resources");
  if (std::optional<std::string> bad =
          FolderNameError(*appName, "the application name", "--app-name")) {
    return ReportFailure("launcher", *bad);
  }
  if (!IsInstallType(*installType))
    return ReportFailure("launcher", InstallTypeError(*installType));
  std::string error;
  // The tool's own launcher is looked up only when no path was given; FindToolPart then fills
  // launcher, which both writers below copy from.
  if (launcher.empty() && !FindToolPart(ToolPart::kLauncher, launcher, error)) {
    return ReportFailure("launcher", error);
  }
  {
    std::error_code ec;
    // For dist/Hello.app this makes dist, and WriteBundle makes the folders inside the bundle. A
    // bare file name has no parent and needs nothing.
    std::filesystem::path parent = std::filesystem::path(*out).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec)
      return ReportFailure("launcher", "cannot create " + parent.string() + ": " + ec.message());
  }

  TailFields fields;
  fields.appName = *appName;
  fields.installType = *installType;
  // With --resources the output is a folder tree, otherwise one file. Either writer leaves its
  // reason in error when it returns false.
  bool written = resources ? WriteBundle(launcher, *out, fields, error)
                           : WriteProgramWithTail(launcher, *out, fields, {}, error);
  if (!written) {
    fprintf(stderr, "packager launcher: %s\n", error.c_str());
    return 1;
  }
  printf("packager launcher: wrote %s (launcher of %s, %s)\n", out->c_str(), appName->c_str(),
         installType->c_str());
  return 0;
}

}  // namespace

// Ties the word "launcher" to its usage text, its summary and Run.
QV_PACKAGER_COMMAND(launcher, "launcher", kUsage,
                    "make an application's launcher (the launcher with its tail)", Run);

}  // namespace qv::packager
