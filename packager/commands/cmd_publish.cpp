// packager publish: lays out what an update server serves, ready for any
// static web server. With --app-name it adds a version of the application
// to the site (its archive, the component's and the runtime's when made or
// given, and the signed release file naming them); without, only the
// runtime (the version file and the signed runtime archive under the names
// the wrapper asks for). The runtime is given, or made by jlink as
// "packager wrap" makes it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "integrity/signing.h"
#include "packager/bundle/wrap.h"
#include "packager/commands/command.h"
#include "packager/commands/input_options.h"
#include "packager/input/app_folders.h"
#include "packager/input/app_input.h"
#include "packager/input/splash_image.h"
#include "packager/jdk/jar_info.h"
#include "packager/jdk/jdk.h"
#include "packager/runtime/runtime_image.h"
#include "packager/site/site_deltas.h"
#include "packager/site/site_keys.h"
#include "packager/site/site_release.h"
#include "packager/site/site_rollout.h"
#include "packager/support/command_args.h"
#include "packager/support/tool_paths.h"
#include "update/release_file.h"

namespace qv::packager {

namespace {

namespace fs = std::filesystem;

// Both forms of the command share this text, and RequireAll and ReportBadUsage get it too. The
// defaults in it (28 days, 3 deltas, Mac64JRE) are written out by hand, so a change of
// kDefaultReleaseDays, kDefaultDeltaCount or kDefaultJreName has to be repeated here.
constexpr const char* kUsage =
    "packager publish --input DIR --main-jar JAR --app-name NAME --app-version N\n"
    "         --key PRIVATE_KEY_FILE --out SITE [--main-class C] [--class-path JAR:DIR/:...]\n"
    "         [--native FILE|DIR]... [--java-option OPTION]... [--arguments TEXT]... [--splash "
    "PNG]\n"
    "         [--component-version N] [--runtime DIR|ARCHIVE] [--runtime-version N]\n"
    "         [--expires-in DAYS] [--mirror URL]... [--rollout P] [--critical N]\n"
    "         [--display-version X.Y.Z] [--key-records FILE]... [--deltas K]\n"
    "         [the runtime options below]\n"
    "packager publish --key PRIVATE_KEY_FILE --out DIR [--runtime DIR|ARCHIVE]\n"
    "         [--input DIR --main-jar JAR [--class-path JAR:JAR...]] [--jdk DIR]\n"
    "         [--add-modules M,...] [--modules M,...] [--runtime-cache DIR |\n"
    "         --no-runtime-cache] [--jre-name NAME] [--version N] [--preset 0-9]\n"
    "         [--threads N] [--quiet]\n"
    "\n"
    "With --app-name, adds version N of the application to SITE, keeping what SITE\n"
    "holds: its signed archive, made from --input as 'packager wrap' makes the\n"
    "application, the component (the first time, or with --component-version N), the\n"
    "runtime (the first time, with --runtime or --runtime-version N; its version file\n"
    "too), and last SITE/Quvelta-NAME-release.txt, the signed release file naming each\n"
    "archive's version, length and digest, with a serial above every earlier one and\n"
    "an expiry --expires-in DAYS (default 28) ahead: bundles with --update-url SITE's\n"
    "URL install the new version at their next start. N must be above the version\n"
    "SITE holds. Each --mirror URL (http or https, ending in '/') names another place\n"
    "that serves a copy of SITE's archives: a client tries them in this order after\n"
    "the update URL when a place fails. Give them at every publish. --rollout P offers\n"
    "what this publish adds to P % of the clients (default 100; 'packager rollout'\n"
    "raises or halts it later); --critical N makes installed versions below N update\n"
    "before they start, whatever their share. Versions pulled earlier stay pulled.\n"
    "--display-version gives the version people read (as 'packager wrap' takes it) to\n"
    "this version: the application reads it as the system property\n"
    "quvelta.display.version.\n"
    "Each --key-records FILE (from 'packager keys') adds its records to\n"
    "SITE/Quvelta-NAME-keys.txt: the delegation of a release key given as --key, a\n"
    "rotation, a revocation.\n"
    "For each new version (application, component, runtime) a delta from each of the\n"
    "last K versions SITE holds (--deltas K, default 3, 0 for none) is written beside\n"
    "the archives, and SITE/Quvelta-NAME-deltas.txt, the signed list of the deltas of\n"
    "this release: clients with such a version installed fetch only what changed.\n"
    "\n"
    "Without --app-name, writes what an update server serves to online wrappers:\n"
    "DIR/Quvelta-NAME-version.txt\n"
    "(the runtime's version) and DIR/Quvelta-NAME-N-archive.p2.l2 (the runtime, compressed\n"
    "and signed). Serve DIR with any static web server and give its URL to\n"
    "'packager wrap --update-url'.\n"
    "Every option takes its value as --option VALUE or --option=VALUE.\n"
    "  the runtime   --runtime: a runtime bundle folder (Contents/Home/bin/java), archived\n"
    "                and signed with --key, or an archive file of one signed with the same\n"
    "                key, published as it is. Without --runtime it is made by jlink from\n"
    "                the JDK (--jdk DIR, default: the JDK of the javac on the PATH) as\n"
    "                'packager wrap' makes it: java.base,java.logging, what jdeps finds\n"
    "                in every jar of --input (the same class path rule, plugins too),\n"
    "                the service modules and --add-modules, or --modules instead of all\n"
    "                detection; from the runtime cache when it is there (--runtime-cache\n"
    "                DIR, default $XDG_CACHE_HOME/quvelta, else ~/.cache/quvelta).\n"
    "  --jre-name    the runtime's name (default Mac64JRE; the wrapper's --jre-name)\n"
    "  --version     the runtime's version (default: the JDK's feature version when made\n"
    "                by jlink)\n"
    "  --threads     compression threads (default: every core)\n"
    "\n"
    "Example:\n"
    "  packager publish --input build/libs --main-jar hello.jar --app-name Hello \\\n"
    "      --app-version 2 --key app.key --out site";

// For failures the options alone do not explain; wrong combinations of options mostly go through
// ReportBadUsage, which also gets the usage text. The result is the exit status, so callers report
// and leave in one statement.
int Fail(const std::string& message) {
  return ReportFailure("publish", message);
}

// The compression settings and the signing key both forms of publish
// take, into `o`, with `progress` as its progress; `key` holds the key.
bool ReadArchiveSettings(const CommandLine& l, Progress& progress, RsaKeyPtr& key,
                         PublishOptions& o, std::string& error) {
  if (!ReadCompressionOptions(l, 64, o.threads, o.preset, error)) return false;
  // `o` keeps only the addresses of `progress` and, below, of the key. Both have to outlive every
  // use of `o`, which is why the callers hold them in the same function as `o`.
  o.progress = &progress;
  if (!LoadSigningKey(l.Value("--key"), key, error)) return false;
  o.signingKey = key.get();
  return true;
}

// The runtime made by jlink from `jdk` for `jars` (RuntimeModules' choice)
// into o.runtime, as 'packager wrap' makes it; its modules in `modules`.
bool MakeRuntime(const CommandLine& l, const Jdk& jdk, const std::vector<std::string>& jars,
                 std::vector<std::string>& notes, const std::string& scratch, Progress& progress,
                 PublishOptions& o, std::vector<std::string>& modules, std::string& error) {
  // Both callers have already refused the conflicting options as bad usage; here it is the cache
  // folder itself that is needed.
  std::string cache;
  if (!RuntimeCacheOption(l, cache)) {
    error = "--runtime-cache and --no-runtime-cache exclude each other";
    return false;
  }
  // The three fields are filled by position and the last two are both strings, so swapping them
  // would still compile: --add-modules adds to what is detected in `jars`, while --modules
  // replaces the detection.
  ModuleChoice choice{jars, l.Value("--add-modules"), l.Value("--modules")};
  std::string roots;
  if (!RuntimeModules(jdk, choice, roots, notes, error)) return false;
  RuntimeBuild build;
  build.jdk = jdk;
  build.modules = roots;
  // Looked up before the build starts, so that a missing tool part ends the command before jlink
  // has run.
  if (!FindToolPart(ToolPart::kUnpack200, build.unpack200, error)) return false;
  build.preset = o.preset;
  build.threads = o.threads;
  build.cacheFolder = cache;
  build.signingKey = o.signingKey;
  build.scratch = scratch;
  build.progress = &progress;
  BuiltRuntime built;
  // The archive lands in the caller's scratch folder and `o.runtime` only names it. The caller has
  // to keep that folder until PublishRuntime has taken the archive from there.
  o.runtime = scratch + "/runtime.xz";
  if (!BuildRuntimeArchive(build, o.runtime, built, error)) return false;
  // A problem with the cache is only a warning: the archive has been built by then, and the
  // publish goes on with it.
  if (!built.cacheWarning.empty()) {
    fprintf(stderr, "packager publish: warning: %s\n", built.cacheWarning.c_str());
  }
  o.runtimeMadeHere = true;
  modules = built.modules;
  // An empty version means that the user gave none. With a JDK of feature version 21 it becomes
  // "21", and the archive is then named Quvelta-Mac64JRE-21-archive.p2.l2 under the default
  // runtime name.
  if (o.version.empty()) o.version = jdk.featureVersion;
  return true;
}

// ------------------------------------------------------ A release of the app

int PublishRelease(const CommandLine& l) {
  // The work runs in stages: options, key and the versions the site holds are checked first, then
  // the archives are made in the order runtime, application, component, then the deltas, and at
  // the end the key records and the release file. An application version that is too low therefore
  // fails before anything is built.
  if (int bad = l.RequireAll("publish", kUsage,
                             {{"--input", "DIR, the folder with the application's jars"},
                              {"--main-jar", "JAR, the jar in --input that holds main"},
                              {"--app-version", "N, the version to publish"},
                              {"--key", "PRIVATE_KEY_FILE, the key of the wrappers"},
                              {"--out", "SITE, the folder the web server serves"}})) {
    return bad;
  }
  // A release has three versions, of the application, the component and the runtime. The plain
  // --version of the other form is refused here rather than taken for one of them.
  if (l.Has("--version")) {
    return ReportBadUsage("publish", "with --app-name the runtime's version is --runtime-version",
                          kUsage);
  }
  std::string appName = l.Value("--app-name");
  std::string site = l.Value("--out");
  // The name becomes part of file names in the site and is also written into the signed release
  // file. Each use has its own rule, hence this check and the one after it.
  if (std::optional<std::string> bad =
          FolderNameError(appName, "the application name", "--app-name")) {
    return Fail(*bad);
  }
  if (!update::IsReleaseAppName(appName)) {
    return Fail("the application name '" + appName +
                "' must be printable ASCII of at most 255 bytes, without blanks at its ends");
  }
  // An option that is absent leaves `out` untouched, so the value the caller put there is the
  // default. For the component and runtime versions that is 0, which the code below reads as "not
  // given".
  auto number = [&l](const char* option, int64_t& out, std::string& error) {
    if (!l.Has(option)) return true;
    if (update::ReadReleaseNumber(l.Value(option), out)) return true;
    error = std::string(option) + " '" + l.Value(option) +
            "' must be a number of 1 to 18 digits without a leading zero";
    return false;
  };
  std::string error;
  int64_t appVersion = 0, componentVersion = 0, runtimeVersion = 0, days = kDefaultReleaseDays;
  // The chain stops at the first bad number, so `error` names the first wrong option and the later
  // ones are not read.
  if (!number("--app-version", appVersion, error) ||
      !number("--component-version", componentVersion, error) ||
      !number("--runtime-version", runtimeVersion, error) || !number("--expires-in", days, error)) {
    return Fail(error);
  }
  // ReadReleaseNumber takes up to 18 digits, and such a number times 86400 would overflow int64_t
  // when the expiry is worked out below. With this bound the product is at most 315360000 seconds.
  if (days < 1 || days > 3650) return Fail("--expires-in must be 1 to 3650 days");
  // 0 is a valid share: the version is then published but offered to no client until 'packager
  // rollout' raises it.
  std::optional<long> share = ParseNumber(l.Value("--rollout", "100"), 0, 100);
  if (!share) return Fail("--rollout '" + l.Value("--rollout") + "' must be 0 to 100");
  int64_t critical = 0;
  if (!number("--critical", critical, error)) return Fail(error);
  // Inside the release 0 stands for "no floor", so a 0 given by the user is refused. A floor above
  // the published version could not be met by any client: with --app-version 5, --critical 5 is
  // accepted and --critical 6 is not.
  if (l.Has("--critical") && (critical == 0 || critical > appVersion)) {
    return Fail("--critical must be 1 to the published version " + std::to_string(appVersion));
  }
  // 0 is allowed and turns deltas off. The upper limit is checked while the number is still 64
  // bits wide, before it is narrowed to int for SiteDeltas.
  int64_t deltaCount = kDefaultDeltaCount;
  if (!number("--deltas", deltaCount, error)) return Fail(error);
  if (deltaCount > kDeltaCountLimit) {
    return Fail("--deltas must be 0 to " + std::to_string(kDeltaCountLimit));
  }
  std::vector<std::string> mirrors = l.Values("--mirror");
  // The list goes into the release file in the order given, which is the order clients try the
  // places in. A repeated URL is reported instead of dropped, so that the written list is exactly
  // what the user typed.
  for (const std::string& mirror : mirrors) {
    if (!update::IsReleaseMirrorUrl(mirror)) {
      return Fail("--mirror '" + mirror +
                  "' must be an http or https URL ending in '/', of letters, digits and "
                  "-._~:/[]%+ (no query, user name or blank)");
    }
    if (std::count(mirrors.begin(), mirrors.end(), mirror) > 1) {
      return Fail("--mirror '" + mirror + "' is given twice");
    }
  }
  if (mirrors.size() > update::kReleaseMirrorLimit) {
    return Fail("at most " + std::to_string(update::kReleaseMirrorLimit) + " --mirror URLs");
  }
  // Read here only to catch the conflict before the key and the site are touched; MakeRuntime
  // reads the option again for the folder. The check applies even when no runtime is made.
  std::string cache;
  if (!RuntimeCacheOption(l, cache)) {
    return ReportBadUsage("publish", "--runtime-cache and --no-runtime-cache exclude each other",
                          kUsage);
  }
  // Besides describing the runtime to PublishRuntime, `o` carries the key, preset and thread count
  // with which the application's and the component's archives are written.
  PublishOptions o;
  o.jreName = l.Value("--jre-name", kDefaultJreName);
  o.outFolder = site;
  if (std::optional<std::string> bad =
          FolderNameError(o.jreName, "the runtime name", "--jre-name")) {
    return Fail(*bad);
  }
  Progress progress("publish", l.Has("--quiet"));
  RsaKeyPtr key;
  if (!ReadArchiveSettings(l, progress, key, o, error)) return Fail(error);

  // The site's chain of trust, with the records given: the key must still
  // count there, and the site's release may be signed by any key it names.
  SiteKeys keys;
  // Comes before the release is read, because `keys.named` lists the keys that may have signed it.
  // `keys` is kept until WriteSiteKeys stores it at the end, just ahead of the release file.
  if (!LoadSiteKeys(site, appName, l.Values("--key-records"), *key,
                    static_cast<int64_t>(time(nullptr)), keys, error)) {
    return Fail(error);
  }
  // What the site holds stays, and only a higher version may follow it.
  std::optional<update::Release> previous;
  // Success with `previous` empty means that the site has no release of this application yet. The
  // three entries below are then null, and the component and the runtime both count as new.
  if (!ReadSiteRelease(site, appName, *key, previous, error, keys.named)) return Fail(error);
  // These three point into `previous`, so it must be neither changed nor reset before the new
  // release is put together.
  const update::ReleaseEntry* oldApp =
      previous ? previous->Find(update::ReleaseRole::kApplication) : nullptr;
  const update::ReleaseEntry* oldComponent =
      previous ? previous->Find(update::ReleaseRole::kComponent) : nullptr;
  const update::ReleaseEntry* oldRuntime =
      previous ? previous->Find(update::ReleaseRole::kRuntime) : nullptr;
  // An equal number is refused as well: the version is part of the archive's file name, so a
  // second publish of 7 would put other bytes under a name clients may already have fetched. With
  // 7 in the site, 8 is the lowest that passes.
  if (oldApp && appVersion <= oldApp->version) {
    return Fail("the site already holds version " + std::to_string(oldApp->version) + " of " +
                appName + ": give --app-version a higher number");
  }
  // A version pulled back below the offered one keeps its archive: the next
  // version is above it too.
  if (previous && !previous->rollout.pulled.empty() &&
      appVersion <= previous->rollout.pulled.back()) {
    // The last element is the highest because RunPull keeps the list sorted. If 5 was pulled and
    // the site offers 4 again, --app-version 5 passes the check above but fails here, and 6 passes
    // both.
    return Fail("version " + std::to_string(previous->rollout.pulled.back()) + " of " + appName +
                " was published and pulled: give --app-version a higher number");
  }
  // Only an explicit number is compared; 0 means that the component is kept, or made for the first
  // time.
  if (oldComponent && componentVersion != 0 && componentVersion <= oldComponent->version) {
    return Fail("the site already holds component version " +
                std::to_string(oldComponent->version) + ": give --component-version a higher one");
  }
  // Once the site has a runtime, a new one is published only on request. Changed jars or module
  // options alone keep the old one.
  bool newRuntime = !oldRuntime || l.Has("--runtime") || l.Has("--runtime-version");
  // Compared before the build, so that a number that is too low does not cost a jlink run. A
  // version taken from the JDK is not known yet and is compared after the build.
  if (oldRuntime && runtimeVersion != 0 && runtimeVersion <= oldRuntime->version) {
    return Fail("the site already holds runtime version " + std::to_string(oldRuntime->version) +
                ": give --runtime-version a higher one");
  }

  AppInput input = InputFromOptions(l, appName);
  if (l.Has("--display-version")) {
    if (std::optional<std::string> bad =
            DisplayVersionError(input.displayVersion, "--display-version")) {
      return Fail(*bad);
    }
  }
  Jdk jdk;
  AppLayout layout;
  // The JDK is needed even when the runtime is given or kept, since CheckAppInput takes it to
  // examine the input. The order matters: `jdk` is filled by the first call and used by the
  // second, which fills `layout`.
  if (!FindJdk(l.Value("--jdk"), jdk, error) || !CheckAppInput(jdk, input, layout, error)) {
    return Fail(error);
  }
  if (!input.splashPng.empty() && !CheckSplashPng(input.splashPng, error)) return Fail(error);
  // The component is remade only for a site without one or when --component-version gives a
  // number; otherwise its old entry is carried over. The shipped component is looked up right
  // away, before the slow steps.
  bool newComponent = !oldComponent || componentVersion != 0;
  std::string shippedComponent;
  if (newComponent && !FindToolPart(ToolPart::kComponent, shippedComponent, error)) {
    return Fail(error);
  }
  // Made only after the input has passed its checks. It holds the folders and archives until they
  // are placed in the site, so it has to live to the end of the function.
  ScratchFolder scratch;
  if (!scratch.Make(error)) return Fail(error);
  std::vector<std::string> notes = layout.notes;
  // The jars outside the class path, such as plugins, are added so that the modules only they need
  // also get into the runtime.
  std::vector<std::string> jars = layout.jarFiles;
  jars.insert(jars.end(), layout.otherJars.begin(), layout.otherJars.end());

  // The runtime first: the application's JVM options leave out packages it
  // does not have.
  std::vector<std::string> runtimeModules;
  // The feature version of the runtime for which the JVM options are chosen. It starts as the
  // JDK's, which is right for a runtime made by jlink, and is replaced below when a runtime is
  // given.
  int feature = FeatureNumber(jdk);
  update::ReleaseEntry runtime;
  runtime.role = update::ReleaseRole::kRuntime;
  runtime.name = o.jreName;
  if (newRuntime) {
    // Left empty when no number above 0 was given: MakeRuntime then fills in the JDK's feature
    // version, while a given runtime is refused further down.
    o.version = runtimeVersion != 0 ? std::to_string(runtimeVersion) : "";
    if (l.Has("--runtime")) {
      o.runtime = l.Value("--runtime");
      if (!fs::exists(o.runtime)) return Fail("no runtime folder or archive at " + o.runtime);
      std::string home = o.runtime + "/Contents/Home";
      // A bundle folder can be asked for its modules and feature version directly, so the JVM
      // options fit the runtime that is published and not the JDK at hand.
      if (fs::is_directory(home)) {
        runtimeModules = ImageModules(home);
        feature = ReleaseFeature(home);
      } else {
        // The archive is not opened, so nothing is known of what is inside: the module list stays
        // empty and 0 stands for an unknown feature version.
        feature = 0;
      }
      if (o.version.empty()) {
        return ReportBadUsage("publish", "--runtime needs --runtime-version: N, its version",
                              kUsage);
      }
    } else if (!MakeRuntime(l, jdk, jars, notes, scratch.path(), progress, o, runtimeModules,
                            error)) {
      return Fail(error);
    }
    // Needed because `o.version` may come from the JDK and not from the option. It also sets
    // `runtimeVersion`, which was still 0 in that case and goes into the release entry below.
    if (!update::ReadReleaseNumber(o.version, runtimeVersion)) {
      return Fail("the runtime version '" + o.version + "' is not a release number");
    }
    // Catches what the check before the build could not see. With --runtime-version 0 the number
    // comes from the JDK, so a site that holds runtime 21 and a JDK of feature version 21 end
    // here.
    if (oldRuntime && runtimeVersion <= oldRuntime->version) {
      return Fail("the site already holds runtime version " + std::to_string(oldRuntime->version) +
                  ": give --runtime-version a higher one");
    }
    if (!PublishRuntime(o, error)) return Fail(error);
    // This has to be the name PublishRuntime gave the archive it just wrote, because
    // DescribeSiteArchive takes the file from the site under it.
    std::string archive =
        (fs::path(site) / ("Quvelta-" + o.jreName + "-" + o.version + "-archive.p2.l2")).string();
    if (!DescribeSiteArchive(archive, runtime, error)) return Fail(error);
    runtime.version = runtimeVersion;
  } else {
    // The whole entry is carried over, name included, so --jre-name does not rename a runtime the
    // site keeps.
    runtime = *oldRuntime;
    std::string roots;
    // The kept archive is not opened. Its modules are worked out from the jars, the module options
    // and the JDK at hand, so the JVM options fit it when --jdk and the module options are those
    // it was made with.
    ModuleChoice choice{jars, l.Value("--add-modules"), l.Value("--modules")};
    if (!RuntimeModules(jdk, choice, roots, notes, error) ||
        !ResolveModules(jdk, roots, runtimeModules, error)) {
      return Fail(error);
    }
  }
  std::vector<std::string> jvmOptions = ManifestJvmOptions(layout, runtimeModules, feature, notes);
  // The user's options go last, so that they follow the derived ones on the command line; where an
  // option such as -Xmx is repeated, the JVM takes the last one.
  jvmOptions.insert(jvmOptions.end(), input.javaOptions.begin(), input.javaOptions.end());
  // Printed only now because the input check, the module choice and the JVM options each may add
  // notes. They go to stderr, apart from the results on stdout.
  for (const std::string& note : notes) fprintf(stderr, "packager publish: %s\n", note.c_str());

  // The application, and the component when it is new.
  std::string part = ArchiveNamePart(appName);
  update::ReleaseEntry app;
  app.role = update::ReleaseRole::kApplication;
  app.name = appName;
  app.version = appVersion;
  std::string appFolder = scratch.path() + "/app";
  std::string appArchive = scratch.path() + "/app.xz";
  progress.Step("the application's archive");
  // Each step uses the result of the one before: folder, signed archive, file in the site. The
  // archive is finished in the scratch folder first, so a failed compression leaves nothing half
  // written under the name that is served. PlaceSiteArchive also completes `app`.
  if (!MakeAppFolder(input, layout, jvmOptions, appFolder, error) ||
      !WriteRuntimeArchive(appFolder, appArchive, o.signingKey, o.preset, o.threads, error) ||
      !PlaceSiteArchive(appArchive, site,
                        "Quvelta-" + part + "-" + std::to_string(appVersion) + "-archive.p2.l2",
                        app, error)) {
    return Fail(error);
  }
  update::ReleaseEntry component;
  if (newComponent) {
    component.role = update::ReleaseRole::kComponent;
    component.name = "Quvelta";
    // Without --component-version the first component of a site gets version 1.
    component.version =
        componentVersion != 0 ? componentVersion : (oldComponent ? oldComponent->version + 1 : 1);
    std::string folder = scratch.path() + "/component";
    std::string archive = scratch.path() + "/component.xz";
    if (!MakeComponentFolder(shippedComponent, input, folder, error) ||
        !WriteRuntimeArchive(folder, archive, o.signingKey, o.preset, o.threads, error) ||
        !PlaceSiteArchive(archive, site,
                          "Quvelta-Quvelta-" + std::to_string(component.version) + "-archive.p2.l2",
                          component, error)) {
      return Fail(error);
    }
  } else {
    // The unchanged entry still names the archive already in the site, so nothing has to be
    // written for it.
    component = *oldComponent;
  }

  // The release file last, so that it never names an archive that is not
  // there yet. The serial is the publish time in seconds when that is
  // higher than the last one: a site made anew from nothing still gets a
  // serial above what its clients have seen.
  update::Release release;
  release.appName = appName;
  int64_t now = static_cast<int64_t>(time(nullptr));
  // With a last serial of 500, a clock at 900 gives 900, while a clock at 480 gives 501. The
  // serial rises even when the clock has gone back.
  release.serial = std::max(previous ? previous->serial + 1 : 1, now);
  // The expiry counts from now and not from the previous one: the default of 28 days adds 2419200
  // seconds.
  release.expires = now + days * 86400;
  // The application has to stay first, because RunPull takes entries[0] as the application.
  release.entries = {app, component, runtime};
  // Replaced as a whole and not merged with the previous release: a publish without --mirror
  // leaves the release with no mirrors.
  release.mirrors = mirrors;
  // What this publish adds goes to the share given; what it keeps reaches
  // at least as far, since the new version may need it.
  update::ReleaseRollout& rollout = release.rollout;
  // With --rollout 10, a kept runtime that reached 100 % stays at 100, one that reached 5 % rises
  // to 10, and a new one gets 10. Lowering a kept part would take it from clients that were
  // already offered it. The inner `now` is the share, not the time.
  auto kept = [&](update::ReleaseRole role, bool made) {
    int now = static_cast<int>(*share);
    return made || !previous ? now : std::max(now, previous->rollout.ShareOf(role));
  };
  // The array is indexed by the role's enum value. The application is new in every publish, so it
  // takes the given share as it is.
  rollout.share[static_cast<int>(update::ReleaseRole::kApplication)] = static_cast<int>(*share);
  rollout.share[static_cast<int>(update::ReleaseRole::kComponent)] =
      kept(update::ReleaseRole::kComponent, newComponent);
  rollout.share[static_cast<int>(update::ReleaseRole::kRuntime)] =
      kept(update::ReleaseRole::kRuntime, newRuntime);
  // Without this copy the new release file would forget the pulls, and clients would no longer
  // learn of them.
  if (previous) rollout.pulled = previous->rollout.pulled;
  // Called once the entries, shares and pulls are all set, since it works on the release as a
  // whole.
  DropSettledPulls(release);
  // Not carried over: a publish without --critical ends the floor that an earlier one set.
  rollout.critical = critical;

  // The list of deltas belongs to this very release, so `release` has to be complete here and must
  // not change before it is written. The struct holds addresses of locals and is used only for
  // this call.
  SiteDeltas deltas;
  deltas.site = site;
  // Null at the first publish, when there is no earlier release to start a delta from.
  deltas.previous = previous ? &*previous : nullptr;
  deltas.release = &release;
  deltas.count = static_cast<int>(deltaCount);
  deltas.key = key.get();
  deltas.scratch = scratch.path();
  deltas.progress = &progress;
  std::vector<MadeDelta> madeDeltas;
  if (!PublishSiteDeltas(deltas, madeDeltas, error)) return Fail(error);
  // The records before the release that needs them.
  if (!WriteSiteKeys(keys, error) || !WriteSiteRelease(release, site, *key, error)) {
    return Fail(error);
  }
  progress.EndStep();
  // The results are printed only after the release file is written, so on failure stdout names no
  // files.
  for (const MadeDelta& d : madeDeltas) {
    printf("packager publish: wrote %s/%s (%lld bytes; the full archive %lld)\n", site.c_str(),
           d.file.c_str(), static_cast<long long>(d.length),
           static_cast<long long>(d.archiveLength));
  }
  printf("packager publish: wrote %s/%s (%s %lld, serial %lld, expires in %lld days)\n",
         site.c_str(), update::ReleaseFileName(appName).c_str(), appName.c_str(),
         static_cast<long long>(appVersion), static_cast<long long>(release.serial),
         static_cast<long long>(days));
  return 0;
}

// ------------------------------------------------------- The runtime alone

int Run(int argc, char** argv) {
  int status = 0;
  // One table for both forms; an entry with false is a switch without a value. A new option that
  // makes sense only with --app-name also has to go into the list of refused ones below.
  std::optional<CommandLine> line = CommandLine::Parse("publish", kUsage, argc, argv,
                                                       {{"--runtime"},
                                                        {"--jre-name"},
                                                        {"--version"},
                                                        {"--out"},
                                                        {"--key"},
                                                        {"--threads"},
                                                        {"--preset"},
                                                        {"--quiet", false},
                                                        {"--jdk"},
                                                        {"--add-modules"},
                                                        {"--modules"},
                                                        {"--class-path"},
                                                        {"--native"},
                                                        {"--runtime-cache"},
                                                        {"--no-runtime-cache", false},
                                                        {"--input"},
                                                        {"--main-jar"},
                                                        {"--app-name"},
                                                        {"--app-version"},
                                                        {"--main-class"},
                                                        {"--java-option"},
                                                        {"--arguments"},
                                                        {"--splash"},
                                                        {"--display-version"},
                                                        {"--component-version"},
                                                        {"--runtime-version"},
                                                        {"--expires-in"},
                                                        {"--mirror"},
                                                        {"--rollout"},
                                                        {"--critical"},
                                                        {"--key-records"},
                                                        {"--deltas"}},
                                                       0, &status);
  // Parsing may end the command by itself, and `status` then holds the exit code.
  if (!line) return status;
  const CommandLine& l = *line;
  if (l.Has("--app-name")) return PublishRelease(l);
  // Parse accepts these options, but only PublishRelease acts on them. Refusing them here keeps a
  // forgotten --app-name from quietly publishing just a runtime. --input, --main-jar and
  // --class-path are missing from the list because they help to choose the modules.
  for (const char* withApp :
       {"--app-version", "--main-class", "--native", "--java-option", "--arguments", "--splash",
        "--display-version", "--component-version", "--runtime-version", "--expires-in", "--mirror",
        "--rollout", "--critical", "--key-records", "--deltas"}) {
    if (l.Has(withApp)) {
      return ReportBadUsage("publish", std::string(withApp) + " goes with --app-name", kUsage);
    }
  }
  if (int bad = l.RequireAll("publish", kUsage,
                             {{"--out", "DIR, the folder the web server serves"},
                              {"--key", "PRIVATE_KEY_FILE, the key of the wrappers"}})) {
    return bad;
  }
  bool make = !l.Has("--runtime");
  // A finished runtime cannot be changed by options that choose its JDK or modules. --main-jar
  // needs no mention: without --input, the check of the pair below refuses it.
  if (!make && (l.Has("--jdk") || l.Has("--add-modules") || l.Has("--modules") ||
                l.Has("--input") || l.Has("--class-path"))) {
    return ReportBadUsage("publish",
                          "--runtime and the options that make a runtime exclude "
                          "each other",
                          kUsage);
  }
  // Only a runtime made here has a default version, the JDK's feature version; for a given one the
  // user has to name it.
  if (!make && !l.Has("--version")) {
    return ReportBadUsage("publish", "missing --version: N, the given runtime's version", kUsage);
  }
  // Unequal means that exactly one was given. With neither, the runtime is made without any jars
  // to look into.
  if (l.Has("--input") != l.Has("--main-jar")) {
    return ReportBadUsage("publish", "--input and --main-jar go together", kUsage);
  }
  PublishOptions o;
  // Empty when the runtime is to be made; MakeRuntime then sets it to the archive in the scratch
  // folder, and fills in the version too if that is empty.
  o.runtime = l.Value("--runtime");
  o.jreName = l.Value("--jre-name", kDefaultJreName);
  o.version = l.Value("--version");
  o.outFolder = l.Value("--out");
  std::string error;
  Progress progress("publish", l.Has("--quiet"));
  RsaKeyPtr key;
  if (!ReadArchiveSettings(l, progress, key, o, error)) return Fail(error);

  std::string cache;
  if (make && !RuntimeCacheOption(l, cache)) {
    return ReportBadUsage("publish", "--runtime-cache and --no-runtime-cache exclude each other",
                          kUsage);
  }
  // Declared outside the block below because PublishRuntime still reads the archive in it after
  // the block has ended.
  ScratchFolder scratch;
  if (make) {
    if (std::optional<std::string> bad =
            FolderNameError(o.jreName, "the runtime name", "--jre-name")) {
      return Fail(*bad);
    }
    Jdk jdk;
    if (!FindJdk(l.Value("--jdk"), jdk, error)) return Fail(error);
    std::vector<std::string> jars, notes;
    if (l.Has("--input")) {
      // The class path as 'packager wrap' takes it from the same input.
      AppInput input = InputFromOptions(l, "");
      // Only the jars are wanted, to find the modules they need. Nothing of the application is
      // published, so a main class is not required.
      input.needsMainClass = false;
      AppLayout layout;
      if (!CheckAppInput(jdk, input, layout, error)) return Fail(error);
      jars = layout.jarFiles;
      jars.insert(jars.end(), layout.otherJars.begin(), layout.otherJars.end());
      notes = layout.notes;
    }
    if (!scratch.Make(error)) return Fail(error);
    // Filled because MakeRuntime asks for it, but not used: this form writes no JVM options that
    // would have to fit the modules.
    std::vector<std::string> modules;
    if (!MakeRuntime(l, jdk, jars, notes, scratch.path(), progress, o, modules, error)) {
      return Fail(error);
    }
    for (const std::string& note : notes) fprintf(stderr, "packager publish: %s\n", note.c_str());
  }
  // The one step both ways share: by now `o` describes either the given runtime or the one just
  // made.
  if (!PublishRuntime(o, error)) return Fail(error);
  progress.EndStep();
  printf("packager publish: wrote %s/Quvelta-%s-version.txt and Quvelta-%s-%s-archive.p2.l2\n",
         o.outFolder.c_str(), o.jreName.c_str(), o.jreName.c_str(), o.version.c_str());
  return 0;
}

}  // namespace

QV_PACKAGER_COMMAND(publish, "publish", kUsage, "lay out a runtime for an update server", Run);

}  // namespace qv::packager
