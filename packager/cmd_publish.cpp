// packager publish: lays out what an update server serves for a runtime,
// ready for any static web server: the version file and the signed runtime
// archive under the names the wrapper asks for.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "integrity/signing.h"
#include "packager/command.h"
#include "packager/command_args.h"
#include "packager/wrap.h"

namespace qv::packager {

namespace {

constexpr const char* kUsage =
    "packager publish --runtime DIR|ARCHIVE --jre-name NAME --version N --out DIR\n"
    "         [--key PRIVATE_KEY_FILE] [--preset 0-9] [--threads N]\n"
    "  Writes DIR/Quvelta-NAME-version.txt and DIR/Quvelta-NAME-N-archive.p2.l2.\n"
    "  A runtime folder is archived and signed with the key; an archive file is\n"
    "  published as it is.";

int Fail(const std::string& message) {
  return ReportFailure("publish", message);
}

int Run(int argc, char** argv) {
  PublishOptions o;
  std::string keyFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) {
      return ReportBadUsage("publish", arg + " needs a value", kUsage);
    }
    std::string value = argv[++i];
    if (arg == "--runtime") {
      o.runtime = value;
    } else if (arg == "--jre-name") {
      o.jreName = value;
    } else if (arg == "--version") {
      o.version = value;
    } else if (arg == "--out") {
      o.outFolder = value;
    } else if (arg == "--key") {
      keyFile = value;
    } else if (arg == "--threads") {
      std::optional<long> threads = ParseNumber(value, 1, 64);
      if (!threads) return Fail("--threads needs 1 to 64");
      o.threads = static_cast<int>(*threads);
    } else if (arg == "--preset") {
      std::optional<long> preset = ParseNumber(value, 0, 9);
      if (!preset) return Fail("--preset needs 0 to 9");
      o.preset = static_cast<int>(*preset);
    } else {
      return ReportBadUsage("publish", "unknown argument '" + arg + "'", kUsage);
    }
  }
  if (o.runtime.empty() || o.jreName.empty() || o.version.empty() || o.outFolder.empty()) {
    fprintf(stderr, "usage: %s\n", kUsage);
    return 2;
  }
  RsaKeyPtr key;
  std::string error;
  if (!LoadSigningKey(keyFile, key, error)) return Fail(error);
  o.signingKey = key.get();
  if (!PublishRuntime(o, error)) return Fail(error);
  return 0;
}

}  // namespace

QV_PACKAGER_COMMAND(publish, "publish", kUsage, "lay out a runtime for an update server", Run);

}  // namespace qv::packager
