// packager wrap: makes the application bundle a user downloads. In one
// command from a Java application (--input/--main-jar: the runtime made by
// jlink, the packaging tool's own component, the launch file written), or
// from prepared parts (--component, --runtime, --app) for those who need
// them.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/helpers.h"
#include "integrity/signing.h"
#include "packager/bundle/icns.h"
#include "packager/bundle/wrap.h"
#include "packager/commands/command.h"
#include "packager/commands/input_options.h"
#include "packager/input/app_folders.h"
#include "packager/input/app_input.h"
#include "packager/input/splash_image.h"
#include "packager/jdk/jar_info.h"
#include "packager/runtime/runtime_image.h"
#include "packager/support/command_args.h"
#include "packager/support/tool_paths.h"

namespace qv::packager {

namespace {

namespace fs = std::filesystem;

// One literal, joined by the language from many pieces, so each line of the text carries its own
// newline and the last one carries none. Run passes it to the parser, to RequireAll and to
// ReportBadUsage, and the registration at the end takes it too. The options are listed here and
// again in Run's table: an option added to one has to be added to the other by hand, as do the
// defaults the text states.
constexpr const char* kUsage =
    "packager wrap --input DIR --main-jar JAR [--main-class CLASS] --app-name NAME\n"
    "         --app-version N --key PRIVATE_KEY_FILE --out NAME.app\n"
    "         [--class-path JAR:DIR/:...] [--native FILE|DIR]... [--jdk DIR]\n"
    "         [--add-modules M,...] [--modules M,...]\n"
    "         [--java-option OPTION]... [--arguments ARG]... [--splash PNG]\n"
    "         [--runtime-cache DIR | --no-runtime-cache]\n"
    "         [--component DIR --component-version N] [--runtime DIR|ARCHIVE]\n"
    "         [--runtime-version N] [--install-type perm_user|perm_all|temp]\n"
    "         [--update-url URL] [--jre-name NAME] [--bundle-id ID]\n"
    "         [--display-version X.Y.Z] [--copyright TEXT] [--icon PNG]\n"
    "         [--file-association EXT:MIME:ROLE:DESCRIPTION]... [--url-scheme NAME]...\n"
    "         [--quiet] [...]\n"
    "   or: packager wrap --out NAME.app --app-name NAME [--key KEY] [--component DIR\n"
    "         --component-version N] [--runtime DIR|ARCHIVE --runtime-version N]\n"
    "         [--app DIR --app-version N] [...]\n"
    "\n"
    "Makes NAME.app, the application bundle your users download and open: the wrapper\n"
    "program with its configuration and the signed archives it installs, the params\n"
    "file and Info.plist. What it installs:\n"
    "  the component    the Java side the wrapper always starts; it picks the newest\n"
    "                   installed application version and hands over to it. Default: the\n"
    "                   packaging tool's own, with a splash image drawn from the\n"
    "                   application's name, or --splash PNG (your own image). --component\n"
    "                   DIR names another (a folder with lzma64, nativesplash.png and\n"
    "                   QuveltaLaunch).\n"
    "  the runtime      a private Java runtime. With --input it is made by jlink from the\n"
    "                   JDK (--jdk DIR, default: the JDK of the javac on the PATH) with\n"
    "                   java.base,java.logging, the modules jdeps finds in every jar of\n"
    "                   DIR (on the class path or not: plugins), the modules\n"
    "                   applications reach only as services\n"
    "                   (jdk.crypto.ec, jdk.crypto.cryptoki, jdk.charsets, jdk.localedata,\n"
    "                   jdk.zipfs, jdk.naming.dns, jdk.unsupported, jdk.security.auth,\n"
    "                   jdk.random, and jdk.accessibility with java.desktop, as far as the\n"
    "                   JDK has them) and --add-modules; --modules M,... replaces all of\n"
    "                   that detection. Made once and kept compressed in the runtime cache\n"
    "                   (--runtime-cache DIR, default $XDG_CACHE_HOME/quvelta, else\n"
    "                   ~/.cache/quvelta; the newest 4 runtimes) for as long as the JDK,\n"
    "                   the modules and the archive settings stay the same; each bundle\n"
    "                   signs it with its own --key. --no-runtime-cache makes it anew.\n"
    "                   --runtime gives a runtime bundle folder (Contents/Home/bin/java)\n"
    "                   or an archive of one signed with --key. Without any runtime the\n"
    "                   wrapper is an online one: it downloads its runtime from\n"
    "                   --update-url (see 'packager publish'); with --input --online says\n"
    "                   so.\n"
    "  the application  --input DIR, copied whole (links out of DIR are copied as what\n"
    "                   they point to), started as 'java -cp CLASSPATH MAIN ARGS' would:\n"
    "                   the class path is every jar below DIR sorted by path, --main-jar\n"
    "                   JAR first (or --class-path a.jar:lib/b.jar:classes:lib/*,\n"
    "                   relative to DIR, jars, folders and every jar of a folder), each\n"
    "                   jar followed by the jars (and, with\n"
    "                   a trailing '/', folders) its manifest's Class-Path names; those\n"
    "                   that do not exist are left out with a warning, as the JVM leaves\n"
    "                   them out, and those outside DIR are copied into the bundle, below\n"
    "                   external/ with their absolute path. The native libraries are the\n"
    "                   *.so, *.dylib and *.jnilib files of DIR and each --native FILE or\n"
    "                   DIR (relative to DIR, or absolute: copied in); java.library.path\n"
    "                   is their folders and nothing else, never the system's. MAIN is\n"
    "                   --main-class (default: the main jar's Main-Class); ARGS are the\n"
    "                   --arguments values (each one argument) and the user's command\n"
    "                   line. The JVM gets the main jar's Add-Opens/Add-Exports (for the\n"
    "                   runtime's modules) and Enable-Native-Access as options, then each\n"
    "                   --java-option. $APPDIR (the installed version folder) and\n"
    "                   $ROOTDIR (the master folder) in --java-option and --arguments\n"
    "                   values are filled in at each start. --app DIR gives a prepared\n"
    "                   folder with its own QuveltaLaunch.\n"
    "\n"
    "Options and defaults:\n"
    "  Every option takes its value as --option VALUE or --option=VALUE.\n"
    "  --app-name NAME       the application's name (no '-' or '/'); also CFBundleName\n"
    "  --app-version N       a decimal number; a higher one updates installed copies\n"
    "  --key FILE            the private key from 'packager keygen': signs every archive\n"
    "                        and puts its public half into the wrapper (needed online)\n"
    "  --out NAME.app        the bundle to write (an earlier bundle there is replaced;\n"
    "                        its parent folders are created)\n"
    "  --install-type TYPE   perm_user (default): for the current user, in\n"
    "                        ~/Library/Application Support; perm_all: for all users, in\n"
    "                        /Library/Application Support; temp: a temporary install\n"
    "  --jre-name NAME       the runtime's name in the installed folders (default\n"
    "                        Mac64JRE, the name the launcher looks for)\n"
    "  --runtime-version N   default: the JDK's feature version (17) with --input\n"
    "  --component-version N default: 1 with the packaging tool's component\n"
    "  --bundle-id ID        CFBundleIdentifier (default com.quvelta.<the name's letters\n"
    "                        and digits>)\n"
    "  --display-version V   the version people read, one to three numbers such as\n"
    "                        1.2.3: CFBundleShortVersionString, and the application's\n"
    "                        system property quvelta.display.version (in the run log)\n"
    "  --copyright TEXT      NSHumanReadableCopyright\n"
    "  --icon PNG            the application's icon: a square PNG (1024 x 1024 draws\n"
    "                        every size sharp), made into Contents/Resources/NAME.icns\n"
    "                        with the sizes macOS asks for (CFBundleIconFile)\n"
    "  --file-association EXT:MIME:ROLE:DESCRIPTION\n"
    "                        a kind of document the application opens\n"
    "                        (CFBundleDocumentTypes; ROLE Editor, Viewer, Shell or None)\n"
    "  --url-scheme NAME     a URL scheme the application opens (CFBundleURLTypes); the\n"
    "                        URL reaches it as the launch property url_req\n"
    "  --threads N           compression threads (default: every core)\n"
    "  --preset 0-9          LZMA preset (default 6)\n"
    "  --quiet               no progress on standard error\n"
    "  --update-url URL      the update server (default: none), offline bundles too: the\n"
    "                        site 'packager publish --app-name' writes (plain http warns)\n"
    "  --java-version N      the lowest Java feature version a system runtime may have\n"
    "  --skip-system-jre     never copy a runtime found on the machine\n"
    "  --silent-param WORD, --min-splash-ms N, --can-override-splash, --splash-image PNG\n"
    "  (a splash given in the params file), --param NAME=VALUE (a dynamic property),\n"
    "  --wrapper PROGRAM, --program NAME, --tail-file (the configuration in\n"
    "  Contents/Resources/Tail), --keep-archives DIR (a copy of each archive of the\n"
    "  configuration)\n"
    "\n"
    "Example:\n"
    "  packager keygen --private app.key --public app.pub\n"
    "  packager wrap --input build/libs --main-jar hello.jar --app-name Hello \\\n"
    "      --app-version 1 --key app.key --out dist/Hello.app";

// For a bad value, a missing file or a step that failed: the message goes out under this command's
// name and the result is what Run returns. Options that are missing or do not go together take
// RequireAll or ReportBadUsage instead, which are given the usage text.
int Fail(const std::string& message) {
  return ReportFailure("wrap", message);
}

// Works in four stages: parse the options, copy them into a WrapOptions, refuse what can be
// refused, then make the parts and write the bundle. The one-command path puts the paths of the
// parts it makes into the same fields that --component, --runtime and --app fill, so
// WrapApplication is called the same way for both. The helpers that fail put their reason in the
// one shared error string, which Fail then reports.
int Run(int argc, char** argv) {
  int status = 0;
  // The entries marked false are switches given without a value; the rest take one. When there is
  // nothing to carry on with, Parse returns no command line and leaves in status the number Run
  // has to return.
  std::optional<CommandLine> line = CommandLine::Parse("wrap", kUsage, argc, argv,
                                                       {{"--out"},
                                                        {"--app-name"},
                                                        {"--wrapper"},
                                                        {"--program"},
                                                        {"--tail-file", false},
                                                        {"--key"},
                                                        {"--component"},
                                                        {"--component-version"},
                                                        {"--runtime"},
                                                        {"--runtime-version"},
                                                        {"--app"},
                                                        {"--app-version"},
                                                        {"--install-type"},
                                                        {"--update-url"},
                                                        {"--silent-param"},
                                                        {"--java-version"},
                                                        {"--skip-system-jre", false},
                                                        {"--min-splash-ms"},
                                                        {"--can-override-splash", false},
                                                        {"--splash-image"},
                                                        {"--jre-name"},
                                                        {"--param"},
                                                        {"--keep-archives"},
                                                        {"--threads"},
                                                        {"--preset"},
                                                        {"--bundle-id"},
                                                        {"--display-version"},
                                                        {"--copyright"},
                                                        {"--icon"},
                                                        {"--file-association"},
                                                        {"--url-scheme"},
                                                        {"--quiet", false},
                                                        {"--input"},
                                                        {"--main-jar"},
                                                        {"--main-class"},
                                                        {"--jdk"},
                                                        {"--add-modules"},
                                                        {"--modules"},
                                                        {"--class-path"},
                                                        {"--native"},
                                                        {"--splash"},
                                                        {"--runtime-cache"},
                                                        {"--no-runtime-cache", false},
                                                        {"--java-option"},
                                                        {"--arguments"},
                                                        {"--online", false}},
                                                       0, &status);
  if (!line) return status;
  const CommandLine& l = *line;
  // Either option alone selects the one-command path. With only --main-jar hello.jar the
  // RequireAll below then asks for --input, instead of the command going on as if prepared parts
  // were meant.
  bool oneCommand = l.Has("--input") || l.Has("--main-jar");
  if (oneCommand) {
    // RequireAll gives 0 when all the named options are there; any other number is the status to
    // return, and the text beside each option says what is wanted.
    if (int bad = l.RequireAll("wrap", kUsage,
                               {{"--input", "DIR, the folder with the application's jars"},
                                {"--main-jar", "JAR, the jar in --input that holds main"},
                                {"--app-name", "NAME, the application's name"},
                                {"--app-version", "N, the application's version number"},
                                {"--key", "PRIVATE_KEY_FILE, made by 'packager keygen'"},
                                {"--out", "NAME.app, the bundle to write"}})) {
      return bad;
    }
    // The one-command path later sets appFolder to the folder it makes in the scratch folder, so a
    // folder named with --app would be dropped without a word.
    if (l.Has("--app")) {
      return ReportBadUsage("wrap", "--app and --input both name the application: give one",
                            kUsage);
    }
  } else {
    // With prepared parts only the output and the name are demanded. The component, the runtime
    // and the application folder stay empty in the options when they are not given.
    if (int bad = l.RequireAll("wrap", kUsage,
                               {{"--out", "NAME.app, the bundle to write"},
                                {"--app-name", "NAME, the application's name"}})) {
      return bad;
    }
  }
  // Only the one-command path reads these. Without --input or --main-jar they would have no
  // effect, so they are refused rather than ignored.
  for (const char* asInput : {"--main-class", "--jdk", "--add-modules", "--modules", "--class-path",
                              "--native", "--splash", "--java-option", "--arguments"}) {
    if (!oneCommand && l.Has(asInput)) {
      return ReportBadUsage("wrap", std::string(asInput) + " goes with --input and --main-jar",
                            kUsage);
    }
  }

  WrapOptions o;
  o.wrapperProgram = l.Value("--wrapper");
  o.bundlePath = l.Value("--out");
  o.appName = l.Value("--app-name");
  o.programName = l.Value("--program");
  o.tailInResources = l.Has("--tail-file");
  o.skipSystemJre = l.Has("--skip-system-jre");
  o.canOverrideSplash = l.Has("--can-override-splash");
  o.componentFolder = l.Value("--component");
  o.guVersion = l.Value("--component-version");
  o.runtime = l.Value("--runtime");
  o.jreVersion = l.Value("--runtime-version");
  o.appFolder = l.Value("--app");
  o.appVersion = l.Value("--app-version");
  // The field's own starting value is handed in as the fallback, so the default lives in
  // WrapOptions and is not repeated here. The update URL and the shortest splash time below work
  // the same way.
  o.installType = l.Value("--install-type", o.installType);
  o.updateUrl = l.Value("--update-url", o.updateUrl);
  o.silentParameter = l.Value("--silent-param");
  o.requiredJavaVersion = l.Value("--java-version");
  o.minSplashMs = l.Value("--min-splash-ms", o.minSplashMs);
  o.keepArchivesFolder = l.Value("--keep-archives");
  o.bundleId = l.Value("--bundle-id");
  o.displayVersion = l.Value("--display-version");
  o.copyright = l.Value("--copyright");
  o.iconPng = l.Value("--icon");
  o.urlSchemes = l.Values("--url-scheme");
  std::string error;
  // An empty path means --wrapper was not given. Only then is the tool's own wrapper looked up,
  // and FindToolPart writes its path straight into the options.
  if (o.wrapperProgram.empty() && !FindToolPart(ToolPart::kWrapper, o.wrapperProgram, error)) {
    return Fail(error);
  }
  // The thread count and preset land in the options for the bundle and are copied from there into
  // the runtime build further down, so both work with the same settings.
  if (!ReadCompressionOptions(l, 64, o.threads, o.preset, error)) return Fail(error);
  if (l.Has("--update-url") && o.updateUrl.rfind("http://", 0) == 0) {
    // Every byte is still verified, but the path sees what is fetched.
    fprintf(stderr,
            "packager wrap: warning: the update URL %s is plain http: anyone on the way sees "
            "what is fetched, and can hold back new versions; use https\n",
            o.updateUrl.c_str());
  }
  // The runtime's name goes first, so that a launcher made with its defaults
  // finds what this wrapper installs.
  o.params.push_back({"jre_name", l.Value("--jre-name", kDefaultJreName)});
  // Goes through the options as pairs of name and value because --param may be repeated: each one
  // adds its own entry, behind the jre_name entry pushed above. Options other than these two are
  // passed over.
  for (const auto& [name, value] : l.Given()) {
    if (name == "--splash-image") {
      std::ifstream in(value, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      // The test comes after the copy and looks at the file stream: a file that could not be
      // opened has left it in the failed state, so one check here is enough for a wrong path.
      if (!in) return Fail("cannot read the splash image " + value);
      // The image travels as the value of a named parameter, which is text, so its bytes are
      // encoded as Base64 first.
      o.params.push_back({"splash_image", Base64Encode(bytes.str())});
    } else if (name == "--param") {
      // Only the first equals sign separates. For a=b=c, eq is 1, the name is a and the value b=c;
      // a= gives an empty value; =x (eq is 0) and a plain word without the sign are refused.
      size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) return Fail("--param needs NAME=VALUE");
      // The list already holds a jre_name entry, from --jre-name or its default. A second one
      // through --param would give the same name two values.
      if (value.substr(0, eq) == "jre_name") return Fail("give the runtime's name with --jre-name");
      o.params.push_back({value.substr(0, eq), value.substr(eq + 1)});
    }
  }
  // The options and the runtime build only borrow a pointer to this object, so it has to stay in
  // Run's own scope until WrapApplication has returned.
  Progress progress("wrap", l.Has("--quiet"));
  o.progress = &progress;

  // What can be refused without jlink or compression is refused first: the
  // versions, the output, the key (read and tried with one signature), then
  // the input below.
  for (const char* option : {"--app-version", "--runtime-version", "--component-version"}) {
    // A version that was not given is no error here. On the one-command path the component's and
    // the runtime's may still be filled in further down.
    if (!l.Has(option)) continue;
    // The check functions that return an optional string hold a message when the value is refused
    // and nothing when it is fine, so a filled result is the failure.
    if (std::optional<std::string> bad = VersionError(l.Value(option), option)) return Fail(*bad);
  }
  if (l.Has("--display-version")) {
    if (std::optional<std::string> bad =
            DisplayVersionError(o.displayVersion, "--display-version")) {
      return Fail(*bad);
    }
  }
  if (l.Has("--copyright")) {
    if (std::optional<std::string> bad = PlistTextError(o.copyright, "--copyright"))
      return Fail(*bad);
  }
  for (const std::string& value : l.Values("--file-association")) {
    DocumentType type;
    // ParseFileAssociation both checks the value and splits it into a DocumentType. The entries
    // are added one by one, so the option can be repeated, and the first bad value ends the
    // command.
    if (!ParseFileAssociation(value, type, error)) return Fail(error);
    o.documentTypes.push_back(type);
  }
  for (const std::string& scheme : o.urlSchemes) {
    if (std::optional<std::string> bad = UrlSchemeError(scheme)) return Fail(*bad);
  }
  if (l.Has("--icon")) {
    IconImage icon;
    // The decoded image is dropped at the end of this block; what goes on to WrapApplication is
    // the path in iconPng. Reading it here only makes an unusable PNG fail before the slow work.
    if (!ReadIconPng(o.iconPng, icon, error)) return Fail(error);
  }
  if (!CheckBundlePath(o.bundlePath, error)) return Fail(error);
  RsaKeyPtr key;
  if (!LoadSigningKey(l.Value("--key"), key, error)) return Fail(error);
  // The key stays owned by the RsaKeyPtr above; the options, and later the runtime build, hold a
  // plain pointer to it. That owner must not move into a narrower scope, or the pointer would
  // dangle by the time the archives are signed.
  o.signingKey = key.get();

  // The parts the one-command path makes live in a scratch folder until the
  // bundle is written.
  ScratchFolder scratch;
  if (oneCommand) {
    AppInput input = InputFromOptions(l, o.appName);
    // An online bundle carries no runtime, so the address to fetch it from becomes compulsory, and
    // a runtime named with --runtime would contradict the request. After these checks o.runtime is
    // known to be empty whenever --online was given.
    if (l.Has("--online")) {
      if (!l.Has("--update-url")) {
        return ReportBadUsage("wrap",
                              "--online needs --update-url: URL, where 'packager publish' put "
                              "the runtime",
                              kUsage);
      }
      if (!o.runtime.empty()) {
        return ReportBadUsage("wrap", "--online and --runtime exclude each other", kUsage);
      }
    }
    std::string cache;
    // Fails when both cache options are given; otherwise cache holds the choice that is handed to
    // the runtime build below.
    if (!RuntimeCacheOption(l, cache)) {
      return ReportBadUsage("wrap", "--runtime-cache and --no-runtime-cache exclude each other",
                            kUsage);
    }
    // Everything that can be refused is looked at before the slow steps.
    if (std::optional<std::string> bad =
            FolderNameError(o.appName, "the application name", "--app-name")) {
      return Fail(*bad);
    }
    Jdk jdk;
    AppLayout layout;
    // The order matters: CheckAppInput works with the JDK that FindJdk fills in, and the
    // short-circuit keeps it from running when none was found. Whichever of the two fails has set
    // error.
    if (!FindJdk(l.Value("--jdk"), jdk, error) || !CheckAppInput(jdk, input, layout, error)) {
      return Fail(error);
    }
    // The tool's own parts this command needs, before the slow steps.
    std::string shippedComponent, unpack200;
    // Looked up only when --component is absent, the same condition under which
    // MakeComponentFolder uses the path below. The two tests have to stay in step, or that call
    // would get an empty path.
    if (o.componentFolder.empty() && !FindToolPart(ToolPart::kComponent, shippedComponent, error)) {
      return Fail(error);
    }
    // Needed only when a runtime is going to be built here, that is with neither --runtime nor
    // --online. This mirrors the branches below that end in BuildRuntimeArchive, the one place the
    // path is used.
    if (o.runtime.empty() && !l.Has("--online") &&
        !FindToolPart(ToolPart::kUnpack200, unpack200, error)) {
      return Fail(error);
    }
    // A reference into layout, not a copy: what CheckAppInput noted and what the module search and
    // the manifest options add later collect in one list, which is printed once.
    std::vector<std::string>& notes = layout.notes;
    if (!input.splashPng.empty() && !CheckSplashPng(input.splashPng, error)) return Fail(error);
    if (!o.runtime.empty() && !fs::exists(o.runtime)) {
      return Fail("no runtime folder or archive at " + o.runtime);
    }
    // Made only after the cheap checks, so a refused command leaves no folder to clear away. The
    // uses of scratch.path() all come after this line.
    if (!scratch.Make(error)) return Fail(error);

    // The runtime, and what it holds: the application's JVM options leave
    // out packages it does not have.
    std::vector<std::string> runtimeModules;
    // The JDK's own number is right for a runtime made from that JDK, here or online. For a
    // runtime given with --runtime it is replaced just below.
    int feature = FeatureNumber(jdk);
    // Three cases follow: a runtime that was given is inspected, an online one only has its
    // modules worked out, and otherwise one is built. Each leaves the module names in
    // runtimeModules for ManifestJvmOptions.
    if (!o.runtime.empty()) {
      std::string home = o.runtime + "/Contents/Home";
      runtimeModules = ImageModules(home);
      // Only a runtime folder has a Contents/Home to look into. With an archive such as
      // runtime.xz, the path runtime.xz/Contents/Home is no folder, and feature becomes 0 instead
      // of keeping the JDK's number, which need not be that of the archive.
      feature = fs::is_directory(home) ? ReleaseFeature(home) : 0;
    } else {
      std::string modules;
      // Every jar of the input: what is not on the class path may be loaded
      // by the application's own class loaders (plugins).
      ModuleChoice choice{layout.jarFiles, l.Value("--add-modules"), l.Value("--modules")};
      choice.jars.insert(choice.jars.end(), layout.otherJars.begin(), layout.otherJars.end());
      if (!RuntimeModules(jdk, choice, modules, notes, error)) return Fail(error);
      // Nothing is built on this branch and o.runtime stays empty. The later steps read that as an
      // online bundle, both for the runtime's version and in the closing message.
      if (l.Has("--online")) {
        // What 'packager publish' makes of the same input.
        if (!ResolveModules(jdk, modules, runtimeModules, error)) return Fail(error);
      } else {
        RuntimeBuild build;
        build.jdk = jdk;
        build.modules = modules;
        build.unpack200 = unpack200;
        build.preset = o.preset;
        build.threads = o.threads;
        build.cacheFolder = cache;
        build.signingKey = o.signingKey;
        build.scratch = scratch.path();
        build.progress = &progress;
        BuiltRuntime built;
        // From here on o.runtime is no longer what the user gave but the archive about to be
        // written, so tests for a user's own runtime have to come before this line. The file lies
        // in the scratch folder, which must last until the bundle is written.
        o.runtime = scratch.path() + "/runtime.xz";
        if (!BuildRuntimeArchive(build, o.runtime, built, error)) return Fail(error);
        // The build has succeeded at this point. Trouble with the cache is only reported, since
        // the archive is there and the bundle can still be made.
        if (!built.cacheWarning.empty()) {
          fprintf(stderr, "packager wrap: warning: %s\n", built.cacheWarning.c_str());
        }
        // Marks the archive as one made by this command: the path alone would look to
        // WrapApplication just like an archive given with --runtime.
        o.runtimeMadeHere = true;
        runtimeModules = built.modules;
      }
    }
    // Has to wait until the runtime is settled, because it needs both its modules and its feature
    // number. The options from the manifest come first and the --java-option values are appended
    // behind them, in their own order.
    std::vector<std::string> jvmOptions =
        ManifestJvmOptions(layout, runtimeModules, feature, notes);
    jvmOptions.insert(jvmOptions.end(), input.javaOptions.begin(), input.javaOptions.end());
    // ManifestJvmOptions is the last step that adds notes, so they are printed here. They go to
    // standard error even with --quiet, and a command that failed earlier returns without printing
    // them.
    for (const std::string& note : notes) fprintf(stderr, "packager wrap: %s\n", note.c_str());

    // Must be tested before the next line fills the field. The version 1 goes only with the
    // component made here and only when --component-version is absent; with --component DIR the
    // version stays as given.
    if (o.componentFolder.empty()) {
      o.componentFolder = scratch.path() + "/component";
      if (o.guVersion.empty()) o.guVersion = "1";
      if (!MakeComponentFolder(shippedComponent, input, o.componentFolder, error)) {
        return Fail(error);
      }
    }
    o.appFolder = scratch.path() + "/app";
    // Writes the application folder from the checked input, its layout and the finished list of
    // JVM options, which is why it comes after the runtime and the manifest have been dealt with.
    if (!MakeAppFolder(input, layout, jvmOptions, o.appFolder, error)) return Fail(error);
    // Filled in only when the bundle carries a runtime and no --runtime-version was given: with a
    // JDK 17 it becomes 17. An online bundle keeps an empty version unless the user gave one.
    if (o.jreVersion.empty() && !o.runtime.empty()) o.jreVersion = jdk.featureVersion;
  }
  // The options still point at the progress object, the key and, on the one-command path, at
  // folders below scratch. All three are declared in Run's outer scope so that they are alive
  // during this call.
  if (!WrapApplication(o, error)) return Fail(error);
  // Closes the running progress step before the result line is printed.
  progress.EndStep();
  std::string what = o.runtime.empty() ? "online" : "offline";
  // Each piece brings its own separator, so an absent one leaves no gap. With an application
  // version of 1 and a display version of 1.2.3 the line ends in (offline wrapper of Hello version
  // 1, shown as 1.2.3); without the application version it is Hello, shown as 1.2.3.
  std::string version = o.appVersion.empty() ? "" : " version " + o.appVersion;
  if (!o.displayVersion.empty()) version += ", shown as " + o.displayVersion;
  printf("packager wrap: wrote %s (%s wrapper of %s%s)\n", o.bundlePath.c_str(), what.c_str(),
         o.appName.c_str(), version.c_str());
  return 0;
}

}  // namespace

// Run sits in the unnamed namespace and cannot be called by name from another source file; this
// registration is what ties it to the word wrap, its usage text and its one-line summary.
QV_PACKAGER_COMMAND(wrap, "wrap", kUsage, "make the application bundle a user downloads", Run);

}  // namespace qv::packager
