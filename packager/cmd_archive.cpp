// packager archive: writes a folder as a compressed archive the wrapper can
// extract, signed when a private key is given.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "integrity/signing.h"
#include "packager/archive_writer.h"
#include "packager/command.h"
#include "packager/command_args.h"

namespace qv::packager {

namespace {

// Turns the command line into FolderArchiveOptions, loads the signing key and hands both to
// WriteFolderArchive. Arguments and key are settled before writing begins, so a mistake in either
// leaves an existing output file alone. A malformed command line prints the usage and returns 2,
// while bad values and failed work go through Fail.
constexpr const char* kUsage =
    "packager archive [--private KEY] [--format xz|lzma] [--threads N] "
    "[--pack200 GLOB [--pack200-tool PROGRAM]] --out FILE DIR";

int Fail(const std::string& message) {
  return ReportFailure("archive", message);
}

int RunArchive(int argc, char** argv) {
  std::string privateKey, out, dir;
  FolderArchiveOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option that comes last has no value, so its branch is passed over; as it starts with '-'
    // it is no folder either and ends in the usage message.
    bool hasValue = i + 1 < argc;
    if (arg == "--private" && hasValue) {
      privateKey = argv[++i];
    } else if (arg == "--format" && hasValue) {
      std::string format = argv[++i];
      if (format == "xz") {
        options.format = Compression::kXz;
      } else if (format == "lzma") {
        options.format = Compression::kLzma;
      } else {
        return Fail("unknown format '" + format + "' (xz or lzma)");
      }
    } else if (arg == "--pack200" && hasValue) {
      options.pack200Glob = argv[++i];
    } else if (arg == "--pack200-tool" && hasValue) {
      options.pack200Tool = argv[++i];
    } else if (arg == "--threads" && hasValue) {
      // The upper bound INT_MAX keeps the cast to int below from losing anything; 0 is refused by
      // the lower one.
      std::optional<long> threads = ParseNumber(argv[++i], 1, INT_MAX);
      if (!threads) return Fail("--threads needs a count of 1 or more");
      options.threads = static_cast<int>(*threads);
    } else if (arg == "--out" && hasValue) {
      out = argv[++i];
    } else if (!arg.empty() && arg[0] != '-' && dir.empty()) {
      // The first bare word is the folder. A second one finds `dir` filled and gets the usage
      // message.
      dir = arg;
    } else {
      fprintf(stderr, "usage: %s\n", kUsage);
      return 2;
    }
  }
  if (out.empty() || dir.empty()) {
    fprintf(stderr, "usage: %s\n", kUsage);
    return 2;
  }
  std::string error;
  RsaKeyPtr key;
  if (!LoadSigningKey(privateKey, key, error)) return Fail(error);
  // A borrowed pointer: `key` still owns the key and has to live until WriteFolderArchive returns.
  options.signingKey = key.get();
  if (!WriteFolderArchive(dir, out, options, &error)) {
    remove(out.c_str());  // never leave half an archive behind
    return Fail(error);
  }
  return 0;
}

}  // namespace

QV_PACKAGER_COMMAND(archive, "archive", kUsage,
                    "write a folder as a compressed, optionally signed archive", RunArchive);

}  // namespace qv::packager
