// packager keygen: makes the RSA key pair that signs archives. The public
// key file holds the hex text that goes into a wrapper's tail as its
// "Signature Public Key"; the private key file (mode 0600) is what the
// archive writer signs with. The private key is never printed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/helpers.h"
#include "integrity/signing.h"
#include "packager/command.h"
#include "packager/command_args.h"

namespace qv::packager {
namespace {

constexpr const char* kUsage = "packager keygen --private FILE --public FILE [--bits N]";

int Fail(const std::string& message) {
  return ReportFailure("keygen", message);
}

int RunKeygen(int argc, char** argv) {
  std::string privatePath, publicPath;
  int bits = kDefaultKeyBits;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--private" || arg == "--public" || arg == "--bits") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--private")
        privatePath = value;
      else if (arg == "--public")
        publicPath = value;
      else {
        std::optional<long> parsed = ParseNumber(value, 1, 1 << 20);
        if (!parsed) return Fail("--bits needs a number, not '" + value + "'");
        bits = static_cast<int>(*parsed);
      }
    } else {
      return ReportBadUsage("keygen", "unexpected argument '" + arg + "'", kUsage);
    }
  }
  if (privatePath.empty() || publicPath.empty()) {
    fprintf(stderr, "usage: %s\n", kUsage);
    return 2;
  }
  if (AbsolutePath(privatePath) == AbsolutePath(publicPath))
    return Fail("the private and the public key need two different files");
  // Checked before the (slow) generation; the write itself refuses too.
  struct stat st;
  if (lstat(privatePath.c_str(), &st) == 0)
    return Fail(privatePath + ": already exists; remove it first or choose another name");

  std::string error;
  RsaKeyPtr key = GenerateSigningKey(bits, &error);
  if (!key) return Fail(error);
  // Public first: should its path lead to the private one (a link), the
  // private write then fails on the existing file instead of a key being
  // overwritten by its public half.
  if (!WritePublicKeyFile(publicPath, *key, &error)) return Fail(error);
  if (!WritePrivateKeyFile(privatePath, *key, &error)) {
    unlink(publicPath.c_str());
    return Fail(error);
  }
  printf("RSA-%d key pair written: private key %s (mode 0600), public key %s\n", bits,
         privatePath.c_str(), publicPath.c_str());
  return 0;
}

}  // namespace

QV_PACKAGER_COMMAND(keygen, "keygen", kUsage,
                    "make an RSA key pair for signing archives (4096 bits unless --bits)",
                    &RunKeygen);

}  // namespace qv::packager
