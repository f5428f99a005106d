// packager wrap: makes the application bundle a user downloads, from the
// built wrapper, the static and dynamic properties, a signing key, the
// component folder, a runtime and the application folder. Without a
// runtime and an application it makes an online wrapper.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/helpers.h"
#include "integrity/signing.h"
#include "packager/command.h"
#include "packager/command_args.h"
#include "packager/wrap.h"

namespace qv::packager {

namespace {

// Translates the command line into one WrapOptions value and leaves all work on the bundle to
// WrapApplication. Run takes the three switches first and treats every other argument as an option
// followed by its value. Most values are stored as plain text; only the numbers for --threads and
// --preset, the splash image and the form of --param are checked here. The signing key is read
// after the loop, and Run owns it while WrapApplication uses it through a pointer.
constexpr const char* kUsage =
    "packager wrap --out NAME.app --app-name NAME [--wrapper PROGRAM] [--program NAME]\n"
    "         [--tail-file] [--key PRIVATE_KEY_FILE]\n"
    "         [--component DIR --component-version N]\n"
    "         [--runtime DIR|ARCHIVE --runtime-version N] [--app DIR --app-version N]\n"
    "         [--install-type perm_user|perm_all|temp] [--update-url URL]\n"
    "         [--silent-param WORD] [--java-version N] [--skip-system-jre]\n"
    "         [--min-splash-ms N] [--can-override-splash] [--splash-image PNG]\n"
    "         [--jre-name NAME] [--param NAME=VALUE]... [--preset 0-9] [--threads N]\n"
    "         [--keep-archives DIR]\n"
    "  Without --runtime and --app the wrapper is an online one: it downloads its\n"
    "  runtime from the update URL. --key signs every archive and puts the public key\n"
    "  into the tail. --param adds a dynamic property to the params file.\n"
    "  --keep-archives leaves a copy of each archive of the tail in DIR.";

// The default is fixed when the packager is built: the path in QV_BUILT_WRAPPER if that macro is
// defined, else the relative name "wrapper".
std::string DefaultWrapper() {
#ifdef QV_BUILT_WRAPPER
  return QV_BUILT_WRAPPER;
#else
  return "wrapper";
#endif
}

int Fail(const std::string& message) {
  return ReportFailure("wrap", message);
}

int Run(int argc, char** argv) {
  WrapOptions o;
  // Set before the loop so that --wrapper can replace it.
  o.wrapperProgram = DefaultWrapper();
  std::string keyFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The switches are handled before the check for a value, so each of them may also be the last
    // argument.
    if (arg == "--tail-file") {
      o.tailInResources = true;
      continue;
    }
    if (arg == "--skip-system-jre") {
      o.skipSystemJre = true;
      continue;
    }
    if (arg == "--can-override-splash") {
      o.canOverrideSplash = true;
      continue;
    }
    if (i + 1 >= argc) {
      return ReportBadUsage("wrap", arg + " needs a value", kUsage);
    }
    std::string value = argv[++i];
    if (arg == "--out") {
      o.bundlePath = value;
    } else if (arg == "--app-name") {
      o.appName = value;
    } else if (arg == "--wrapper") {
      o.wrapperProgram = value;
    } else if (arg == "--program") {
      o.programName = value;
    } else if (arg == "--key") {
      keyFile = value;
    } else if (arg == "--component") {
      o.componentFolder = value;
    } else if (arg == "--component-version") {
      o.guVersion = value;
    } else if (arg == "--runtime") {
      o.runtime = value;
    } else if (arg == "--runtime-version") {
      o.jreVersion = value;
    } else if (arg == "--app") {
      o.appFolder = value;
    } else if (arg == "--app-version") {
      o.appVersion = value;
    } else if (arg == "--install-type") {
      o.installType = value;
    } else if (arg == "--update-url") {
      o.updateUrl = value;
    } else if (arg == "--silent-param") {
      o.silentParameter = value;
    } else if (arg == "--java-version") {
      o.requiredJavaVersion = value;
    } else if (arg == "--min-splash-ms") {
      o.minSplashMs = value;
    } else if (arg == "--jre-name") {
      // A short form of --param jre_name=VALUE. Entries are appended in command-line order, and
      // giving both forms keeps both entries.
      o.params.push_back({"jre_name", value});
    } else if (arg == "--splash-image") {
      std::ifstream in(value, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      // A file that cannot be opened leaves the stream in its failed state, which lasts through
      // the copy above and is seen here.
      if (!in) return Fail("cannot read " + value);
      // Base64 turns the image's bytes into text, so that it can travel as a property value like
      // the others.
      o.params.push_back({"splash_image", Base64Encode(bytes.str())});
    } else if (arg == "--param") {
      // Only the first '=' separates, so "a=b=c" gives the name "a" and the value "b=c", and "a="
      // gives an empty value. "a" and "=b" are refused.
      size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) return Fail("--param needs NAME=VALUE");
      o.params.push_back({value.substr(0, eq), value.substr(eq + 1)});
    } else if (arg == "--keep-archives") {
      o.keepArchivesFolder = value;
    } else if (arg == "--threads") {
      std::optional<long> threads = ParseNumber(value, 1, 64);
      if (!threads) return Fail("--threads needs 1 to 64");
      // The bounds of 1 to 64 already hold, so the cast to int loses nothing. Texts such as "0",
      // "65" or "4x" never get this far.
      o.threads = static_cast<int>(*threads);
    } else if (arg == "--preset") {
      std::optional<long> preset = ParseNumber(value, 0, 9);
      if (!preset) return Fail("--preset needs 0 to 9");
      o.preset = static_cast<int>(*preset);
    } else {
      return ReportBadUsage("wrap", "unknown argument '" + arg + "'", kUsage);
    }
  }
  // An option given with an empty value counts as missing, just like one that was not given.
  if (o.bundlePath.empty() || o.appName.empty()) {
    fprintf(stderr, "usage: %s\n", kUsage);
    return 2;
  }
  RsaKeyPtr key;
  std::string error;
  // Without --key the path is empty, which succeeds and leaves key null; WrapApplication then gets
  // a null signing key.
  if (!LoadSigningKey(keyFile, key, error)) return Fail(error);
  o.signingKey = key.get();
  if (!WrapApplication(o, error)) return Fail(error);
  return 0;
}

}  // namespace

QV_PACKAGER_COMMAND(wrap, "wrap", kUsage, "make the application bundle a user downloads", Run);

}  // namespace qv::packager
