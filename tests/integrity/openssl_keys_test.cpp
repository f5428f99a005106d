// Private key files as the real `openssl` command writes them: the RSA forms
// are read and sign what OpenSSL's own public half verifies; every other key
// is refused with a message that says what the file holds and what to run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/helpers.h"
#include "integrity/signing.h"

namespace qv {
namespace {

class OpenSslKeys : public testing::Test {
 protected:
  // The keys are made once: RSA key generation is the slow part.
  static void SetUpTestSuite() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qv openssl keys XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = new std::string(pattern);
    const char* commands[] = {
        // What `openssl genpkey` writes by default: PKCS #8.
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out pkcs8.pem",
        "openssl pkey -in pkcs8.pem -traditional -out pkcs1.pem",
        "openssl pkey -in pkcs8.pem -outform DER -out pkcs8.der",
        "openssl rsa -in pkcs8.pem -traditional -outform DER -out pkcs1.der",
        "openssl pkey -in pkcs8.pem -pubout -outform DER -out public.der",
        "openssl pkey -in pkcs8.pem -pubout -out public.pem",
        "openssl rsa -in pkcs8.pem -RSAPublicKey_out -out rsapublic.pem",
        "openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out pss.pem",
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out small.pem",
        "openssl pkey -in pkcs8.pem -aes-256-cbc -passout pass:secret -out encrypted8.pem",
        "openssl rsa -in pkcs8.pem -traditional -aes-256-cbc -passout pass:secret "
        "-out encrypted1.pem",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec8.pem",
        "openssl pkey -in ec8.pem -traditional -out ec1.pem",
        "openssl pkey -in ec8.pem -outform DER -out ec8.der",
        "openssl genpkey -algorithm ED25519 -out ed25519.pem",
    };
    for (const char* command : commands) {
      std::string line = "cd " + ShellQuote(*dir_) + " && " + command + " 2>/dev/null";
      ASSERT_EQ(std::system(line.c_str()), 0) << command;
    }
    // Damaged copies of the PKCS #1 file: one base64 letter changed where
    // the primes are (the text still decodes, the numbers no longer fit),
    // the text cut in half, and a letter that base64 does not have.
    std::string pem = Slurp(Path("pkcs1.pem"));
    size_t body = pem.find('\n') + 1;
    std::string changed = pem;
    size_t at = body + (pem.size() - body) * 6 / 10;
    if (changed[at] == '\n') ++at;
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    Write("changed.pem", changed);
    // Whole lines only, so that the base64 still decodes.
    std::string cut =
        pem.substr(0, pem.find('\n', pem.size() / 2) + 1) + "-----END RSA PRIVATE KEY-----\n";
    Write("cut.pem", cut);
    std::string badLetter = pem;
    badLetter[body + 10] = '$';
    Write("badletter.pem", badLetter);
    Write("noend.pem", pem.substr(0, pem.size() / 2));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  static std::string Path(const std::string& name) { return *dir_ + "/" + name; }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  static void Write(const std::string& name, const std::string& text) {
    std::ofstream(Path(name), std::ios::binary) << text;
  }

  static std::string* dir_;
};
std::string* OpenSslKeys::dir_ = nullptr;

TEST_F(OpenSslKeys, RsaKeysInEveryFormOpenSslWritesAreReadAndSign) {
  std::vector<unsigned char> publicDer;
  for (char c : Slurp(Path("public.der"))) publicDer.push_back(static_cast<unsigned char>(c));
  RsaKeyPtr openSslPublic = ImportPublicKey(publicDer.data(), publicDer.size());
  ASSERT_TRUE(openSslPublic);
  ArchiveDigest digest{};
  digest[5] = 42;
  for (const char* name : {"pkcs8.pem", "pkcs1.pem", "pkcs8.der", "pkcs1.der"}) {
    SCOPED_TRACE(name);
    std::string error;
    RsaKeyPtr key = ReadPrivateKeyFile(Path(name), &error);
    ASSERT_TRUE(key) << error;
    auto signature = SignArchiveDigest(digest, *key, &error);
    ASSERT_TRUE(signature) << error;
    EXPECT_TRUE(
        VerifyArchiveSignature(signature->data(), signature->size(), digest, openSslPublic.get()));
  }
  std::string error;
  EXPECT_TRUE(ReadPrivateKeyFile(Path("pss.pem"), &error)) << error;
}

TEST_F(OpenSslKeys, OtherKeysAreRefusedWithWhatTheyAreAndWhatToRun) {
  struct Case {
    const char* file;
    std::vector<const char*> expected;  // parts of the message, in any order
  };
  const Case cases[] = {
      {"encrypted8.pem", {"encrypted with a passphrase", "openssl pkey -in "}},
      {"encrypted1.pem", {"encrypted with a passphrase", "openssl pkey -in "}},
      {"public.pem", {"holds a public key", "openssl genpkey -algorithm RSA"}},
      {"public.der", {"holds a public key"}},
      {"rsapublic.pem", {"holds a public key"}},
      {"ec8.pem", {"EC algorithm", "RSA keys only", "openssl genpkey -algorithm RSA"}},
      {"ec1.pem", {"EC algorithm", "packager keygen"}},
      {"ec8.der", {"EC algorithm"}},
      {"ed25519.pem", {"Ed25519 algorithm"}},
      {"small.pem", {"1024 bits", "1040 to 4096"}},
      {"changed.pem", {"damaged", "do not belong together", "-check -noout"}},
      {"cut.pem", {"damaged", "do not decode"}},
      {"badletter.pem", {"damaged", "base64"}},
      {"noend.pem", {"damaged", "END RSA PRIVATE KEY"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string error;
    EXPECT_FALSE(ReadPrivateKeyFile(Path(c.file), &error));
    EXPECT_EQ(error.rfind(Path(c.file) + ": ", 0), 0u) << error;
    for (const char* part : c.expected) EXPECT_NE(error.find(part), std::string::npos) << error;
    // The library's own codes mean nothing to a user.
    EXPECT_EQ(error.find("CRYPT_"), std::string::npos) << error;
  }
}

TEST_F(OpenSslKeys, TheConversionCommandInTheMessageWorks) {
  // The folder's name has blanks: the command names the files as shell words.
  std::string error;
  EXPECT_FALSE(ReadPrivateKeyFile(Path("encrypted8.pem"), &error));
  std::string given = "openssl pkey -in " + ShellQuote(Path("encrypted8.pem")) + " -out " +
                      ShellQuote(Path("encrypted8.pem.plain"));
  ASSERT_NE(error.find(given), std::string::npos) << error;
  // Run as given (the passphrase from the command line instead of a prompt).
  ASSERT_EQ(std::system((given + " -passin pass:secret 2>/dev/null").c_str()), 0);
  EXPECT_TRUE(ReadPrivateKeyFile(Path("encrypted8.pem.plain"), &error)) << error;
}

}  // namespace
}  // namespace qv
