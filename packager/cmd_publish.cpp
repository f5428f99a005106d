// packager publish: lays out what an update server serves for a runtime,
// ready for any static web server: the version file and the signed runtime
// archive under the names the wrapper asks for.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "integrity/signing.h"
#include "packager/command.h"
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
  fprintf(stderr, "packager publish: %s\n", message.c_str());
  return 1;
}

int Run(int argc, char** argv) {
  PublishOptions o;
  std::string keyFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) {
      fprintf(stderr, "packager publish: %s needs a value\nusage: %s\n", arg.c_str(), kUsage);
      return 2;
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
      char* end = nullptr;
      long threads = strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || threads < 1 || threads > 64) {
        return Fail("--threads needs 1 to 64");
      }
      o.threads = static_cast<int>(threads);
    } else if (arg == "--preset") {
      char* end = nullptr;
      long preset = strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || preset < 0 || preset > 9) {
        return Fail("--preset needs 0 to 9");
      }
      o.preset = static_cast<int>(preset);
    } else {
      fprintf(stderr, "packager publish: unknown argument '%s'\nusage: %s\n", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (o.runtime.empty() || o.jreName.empty() || o.version.empty() || o.outFolder.empty()) {
    fprintf(stderr, "usage: %s\n", kUsage);
    return 2;
  }
  RsaKeyPtr key;
  if (!keyFile.empty()) {
    std::string error;
    key = ReadPrivateKeyFile(keyFile, &error);
    if (!key) return Fail(error);
    o.signingKey = key.get();
  }
  std::string error;
  if (!PublishRuntime(o, error)) return Fail(error);
  return 0;
}

}  // namespace

QV_PACKAGER_COMMAND(publish, "publish", kUsage, "lay out a runtime for an update server", Run);

}  // namespace qv::packager
