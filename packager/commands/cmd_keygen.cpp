// packager keygen: makes the RSA key pair that signs archives. The public
// key file holds the hex text that goes into a wrapper's tail as its
// "Signature Public Key"; the private key file (mode 0600) is what the
// archive writer signs with. The private key is never printed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/helpers.h"
#include "integrity/signing.h"
#include "packager/commands/command.h"
#include "packager/support/command_args.h"

namespace qv::packager {
namespace {

constexpr const char* kUsage =
    "packager keygen --private FILE --public FILE [--bits N]\n"
    "\n"
    "Makes the RSA key pair that signs archives. The private file (PEM, mode 0600) is\n"
    "what 'packager wrap --key' and 'packager publish --key' sign with: keep it secret;\n"
    "it is never printed. The public file holds one line, the hex text of the public key\n"
    "that goes into each wrapper. --bits: 1040 to 4096 (default 4096). Neither file may\n"
    "exist yet: a key in use is never overwritten. Parent folders are created.\n"
    "\n"
    "Example:\n"
    "  packager keygen --private keys/app.key --public keys/app.pub";

int Fail(const std::string& message) {
  return ReportFailure("keygen", message);
}

int RunKeygen(int argc, char** argv) {
  int status = 0;
  std::optional<CommandLine> line = CommandLine::Parse(
      "keygen", kUsage, argc, argv, {{"--private"}, {"--public"}, {"--bits"}}, 0, &status);
  if (!line) return status;
  if (int bad = line->RequireAll("keygen", kUsage,
                                 {{"--private", "FILE, where the private key goes"},
                                  {"--public", "FILE, where the public key goes"}})) {
    return bad;
  }
  std::string privatePath = line->Value("--private"), publicPath = line->Value("--public");
  int bits = kDefaultKeyBits;
  if (line->Has("--bits")) {
    std::string value = line->Value("--bits");
    std::optional<long> parsed = ParseNumber(value, 1, 1 << 20);
    if (!parsed) return Fail("--bits needs a number, not '" + value + "'");
    bits = static_cast<int>(*parsed);
  }
  if (AbsolutePath(privatePath) == AbsolutePath(publicPath))
    return Fail("the private and the public key need two different files");
  // Checked before the (slow) generation; the writes create their files
  // exclusively, so one made meanwhile is refused, not overwritten.
  struct stat st;
  for (const std::string& path : {privatePath, publicPath}) {
    if (lstat(path.c_str(), &st) == 0)
      return Fail(path + ": already exists; remove it first or choose another name");
  }
  for (const std::string& path : {privatePath, publicPath}) {
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return Fail("cannot create " + parent.string() + ": " + ec.message());
  }

  std::string error;
  RsaKeyPtr key = GenerateSigningKey(bits, &error);
  if (!key) return Fail(error);
  // Public first, so that a failure leaves no private key without its
  // public half; the public file, new and ours, goes when the private one
  // cannot be written.
  if (!WritePublicKeyFile(publicPath, *key, &error)) return Fail(error);
  if (!WritePrivateKeyFile(privatePath, *key, &error)) {
    unlink(publicPath.c_str());
    return Fail(error);
  }
  printf(
      "packager keygen: wrote %s (the private key, mode 0600: keep it secret) and %s (the "
      "public key), RSA-%d\n",
      privatePath.c_str(), publicPath.c_str(), bits);
  return 0;
}

}  // namespace

QV_PACKAGER_COMMAND(keygen, "keygen", kUsage,
                    "make an RSA key pair for signing archives (4096 bits unless --bits)",
                    &RunKeygen);

}  // namespace qv::packager
