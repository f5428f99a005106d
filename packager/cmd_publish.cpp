// packager publish: lays out what an update server serves for a runtime,
// ready for any static web server: the version file and the signed runtime
// archive under the names the wrapper asks for. The runtime is given, or
// made by jlink as "packager wrap" makes it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "integrity/signing.h"
#include "packager/app_input.h"
#include "packager/command.h"
#include "packager/command_args.h"
#include "packager/runtime_image.h"
#include "packager/tool_paths.h"
#include "packager/wrap.h"

namespace qv::packager {

namespace {

namespace fs = std::filesystem;

// Brings a runtime archive and its version together in PublishOptions and has PublishRuntime lay
// them out in the output folder. A runtime given with --runtime is passed on by its path;
// otherwise Run finds a JDK, works out the modules, builds the archive in a scratch folder and
// passes on that path. Both ways share the same key, compression settings and progress display,
// which Run owns and lends out as pointers, so they must stay alive until PublishRuntime returns.
constexpr const char* kUsage =
    "packager publish --key PRIVATE_KEY_FILE --out DIR [--runtime DIR|ARCHIVE]\n"
    "         [--input DIR --main-jar JAR [--class-path JAR:JAR...]] [--jdk DIR]\n"
    "         [--add-modules M,...] [--modules M,...] [--runtime-cache DIR |\n"
    "         --no-runtime-cache] [--jre-name NAME] [--version N] [--preset 0-9]\n"
    "         [--threads N] [--quiet]\n"
    "\n"
    "Writes what an update server serves to online wrappers: DIR/Quvelta-NAME-version.txt\n"
    "(the runtime's version) and DIR/Quvelta-NAME-N-archive.p2.l2 (the runtime, compressed\n"
    "and signed). Serve DIR with any static web server and give its URL to\n"
    "'packager wrap --update-url'.\n"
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
    "  packager publish --input build/libs --main-jar hello.jar --key app.key --out site";

int Fail(const std::string& message) {
  return ReportFailure("publish", message);
}

int Run(int argc, char** argv) {
  int status = 0;
  // Entries marked false are switches that take no value. The 0 after the table says that this
  // command has no positional arguments.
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
                                                        {"--runtime-cache"},
                                                        {"--no-runtime-cache", false},
                                                        {"--input"},
                                                        {"--main-jar"}},
                                                       0, &status);
  // Without a parsed line there is nothing left to do, and the status that Parse stored becomes
  // the exit status.
  if (!line) return status;
  const CommandLine& l = *line;
  if (int bad = l.RequireAll("publish", kUsage,
                             {{"--out", "DIR, the folder the web server serves"},
                              {"--key", "PRIVATE_KEY_FILE, the key of the wrappers"}})) {
    return bad;
  }
  bool make = !l.Has("--runtime");
  // --main-jar needs no mention here: beside --runtime it comes either with --input, which is
  // refused here, or alone, which the pairing check below refuses.
  if (!make && (l.Has("--jdk") || l.Has("--add-modules") || l.Has("--modules") ||
                l.Has("--input") || l.Has("--class-path"))) {
    return ReportBadUsage("publish",
                          "--runtime and the options that make a runtime exclude "
                          "each other",
                          kUsage);
  }
  // Only a runtime made here has a JDK to take a default version from; for a given one the user
  // has to name it.
  if (!make && !l.Has("--version")) {
    return ReportBadUsage("publish", "missing --version: N, the given runtime's version", kUsage);
  }
  // The two answers differ exactly when one option is given without the other; both or neither
  // pass.
  if (l.Has("--input") != l.Has("--main-jar")) {
    return ReportBadUsage("publish", "--input and --main-jar go together", kUsage);
  }
  PublishOptions o;
  o.runtime = l.Value("--runtime");
  o.jreName = l.Value("--jre-name", kDefaultJreName);
  o.version = l.Value("--version");
  o.outFolder = l.Value("--out");
  std::string error;
  if (!ReadCompressionOptions(l, 64, o.threads, o.preset, error)) return Fail(error);
  Progress progress("publish", l.Has("--quiet"));
  o.progress = &progress;
  RsaKeyPtr key;
  if (!LoadSigningKey(l.Value("--key"), key, error)) return Fail(error);
  // A borrowed pointer: key keeps the ownership and has to outlive both the build and
  // PublishRuntime.
  o.signingKey = key.get();

  // Declared outside the block below because o.runtime may point into this folder, and
  // PublishRuntime reads it after that block has ended.
  ScratchFolder scratch;
  if (make) {
    // A name that cannot be used ends the command here, before the JDK is searched for and a
    // runtime is built for nothing.
    if (std::optional<std::string> bad =
            FolderNameError(o.jreName, "the runtime name", "--jre-name")) {
      return Fail(*bad);
    }
    std::string cache;
    // A false result means that both cache options were given; otherwise cache holds the choice
    // that is handed to the build.
    if (!RuntimeCacheOption(l, cache)) {
      return ReportBadUsage("publish", "--runtime-cache and --no-runtime-cache exclude each other",
                            kUsage);
    }
    Jdk jdk;
    if (!FindJdk(l.Value("--jdk"), jdk, error)) return Fail(error);
    // The jar list starts empty and is filled only when there is an --input. Without one, the
    // module choice rests on the two module options and on what RuntimeModules adds by itself.
    ModuleChoice choice{{}, l.Value("--add-modules"), l.Value("--modules")};
    std::vector<std::string> notes;
    if (l.Has("--input")) {
      // The class path as 'packager wrap' takes it from the same input.
      AppInput input;
      input.inputFolder = l.Value("--input");
      input.mainJar = l.Value("--main-jar");
      input.classPath = l.Value("--class-path");
      // Only the jars and the notes of the layout are used below, so an application whose main
      // class is not known can still have its runtime published.
      input.needsMainClass = false;
      AppLayout layout;
      if (!CheckAppInput(jdk, input, layout, error)) return Fail(error);
      choice.jars = layout.jarFiles;
      // Both groups of jars are examined, since a module that only one of the other jars needs
      // would otherwise be missing from the runtime.
      choice.jars.insert(choice.jars.end(), layout.otherJars.begin(), layout.otherJars.end());
      // Assigned before RuntimeModules receives the same list; an assignment after that call would
      // drop whatever it had put there.
      notes = layout.notes;
    }
    std::string modules;
    if (!RuntimeModules(jdk, choice, modules, notes, error)) return Fail(error);
    for (const std::string& note : notes) fprintf(stderr, "packager publish: %s\n", note.c_str());
    // The folder has to be made before scratch.path() is used for the build and for the archive's
    // name.
    if (!scratch.Make(error)) return Fail(error);
    RuntimeBuild build;
    build.jdk = jdk;
    build.modules = modules;
    if (!FindToolPart(ToolPart::kUnpack200, build.unpack200, error)) return Fail(error);
    build.preset = o.preset;
    build.threads = o.threads;
    build.cacheFolder = cache;
    // The archive is built with the same key that PublishRuntime receives, so the wrappers need
    // only one public key.
    build.signingKey = o.signingKey;
    build.scratch = scratch.path();
    build.progress = &progress;
    BuiltRuntime built;
    // From here on the made archive takes the place of a given one, and PublishRuntime finds it
    // through the same field.
    o.runtime = scratch.path() + "/runtime.xz";
    if (!BuildRuntimeArchive(build, o.runtime, built, error)) return Fail(error);
    o.runtimeMadeHere = true;
    // A --version from the command line wins. Without it, a JDK of feature version 17 gives
    // version 17, and with the default name the archive becomes Quvelta-Mac64JRE-17-archive.p2.l2.
    // This must come before PublishRuntime and the final message, which both use the version.
    if (o.version.empty()) o.version = jdk.featureVersion;
  }
  if (!PublishRuntime(o, error)) return Fail(error);
  progress.EndStep();
  printf("packager publish: wrote %s/Quvelta-%s-version.txt and Quvelta-%s-%s-archive.p2.l2\n",
         o.outFolder.c_str(), o.jreName.c_str(), o.jreName.c_str(), o.version.c_str());
  return 0;
}

}  // namespace

QV_PACKAGER_COMMAND(publish, "publish", kUsage, "lay out a runtime for an update server", Run);

}  // namespace qv::packager
