// packager hash: the "mixed" digest (SHA-256 then Keccak-256, 64 bytes) of
// each file, one line per file in the manner of sha256sum.
#include <cstdio>
#include <string>

#include "integrity/signing.h"
#include "packager/commands/command.h"

namespace qv::packager {
namespace {

constexpr const char* kUsage =
    "packager hash FILE...\n"
    "\n"
    "Prints, for each file, its 64-byte mixed digest (SHA-256 followed by Keccak-256, the\n"
    "digest archive signatures are made over) as 128 lowercase hex digits, two blanks and\n"
    "the file name, as sha256sum does. Status 1 when a file cannot be read.\n"
    "\n"
    "Example:\n"
    "  packager hash site/Quvelta-Mac64JRE-17-archive.p2.l2";

std::string Hex(const ArchiveDigest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : digest) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

// As sha256sum: a name with a backslash or a line break is written escaped
// and its line starts with a backslash, so every line stays one record.
void PrintLine(const ArchiveDigest& digest, const std::string& name) {
  bool escape = name.find_first_of("\\\n\r") != std::string::npos;
  std::string shown;
  for (char c : name) {
    if (escape && c == '\\')
      shown += "\\\\";
    else if (escape && c == '\n')
      shown += "\\n";
    else if (escape && c == '\r')
      shown += "\\r";
    else
      shown.push_back(c);
  }
  printf("%s%s  %s\n", escape ? "\\" : "", Hex(digest).c_str(), shown.c_str());
}

int RunHash(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s\n", kUsage);
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::string error;
    std::optional<ArchiveDigest> digest = MixedDigestOfFile(argv[i], &error);
    if (!digest) {
      fflush(stdout);
      fprintf(stderr, "packager hash: %s\n", error.c_str());
      status = 1;
      continue;
    }
    PrintLine(*digest, argv[i]);
  }
  return status;
}

}  // namespace

QV_PACKAGER_COMMAND(hash, "hash", kUsage,
                    "print the mixed digest (SHA-256 + Keccak-256) of each file", &RunHash);

}  // namespace qv::packager
