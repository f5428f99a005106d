// Verification and signing of archive signatures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "integrity/signature.h"
#include "integrity/signing.h"

namespace qv {
namespace {

// Big enough for "mixed" with a 64-byte salt, small enough to generate fast.
constexpr int kTestKeyBits = 1536;

// Shares one generated key pair among all tests of the suite, because making an RSA key is the
// slow part. Tests sign with Private() and verify with Public(), which imports a new key object on
// each call.
class Signatures : public testing::Test {
 protected:
  // Runs once, before the first test. release() hands the key to a plain static pointer, which
  // owns it until TearDownTestSuite.
  static void SetUpTestSuite() {
    std::string error;
    privateKey_ = GenerateSigningKey(kTestKeyBits, &error).release();
    ASSERT_NE(privateKey_, nullptr) << error;
  }
  // Takes ownership back in a temporary that frees the key at the end of the statement. The braces
  // matter: with parentheses this would declare a local variable named privateKey_ and free
  // nothing.
  static void TearDownTestSuite() { RsaKeyPtr{privateKey_}; }

  static const rsa_key& Private() { return *privateKey_; }

  // The public half, imported from its exported SubjectPublicKeyInfo text.
  static RsaKeyPtr Public() {
    std::optional<std::string> hex = PublicKeyHex(Private());
    EXPECT_TRUE(hex);
    std::vector<unsigned char> der(hex->size() / 2);
    // Each pair of digits is one byte, so "30" becomes 0x30, which is 48.
    for (size_t i = 0; i < der.size(); ++i)
      der[i] = static_cast<unsigned char>(std::stoi(hex->substr(2 * i, 2), nullptr, 16));
    return ImportPublicKey(der.data(), der.size());
  }

  static ArchiveDigest DigestOf(const std::string& text) {
    hash_state state;
    EXPECT_TRUE(InitArchiveHash(state));
    UpdateArchiveHash(state, text.data(), text.size());
    return *FinishArchiveHash(state);
  }

  static rsa_key* privateKey_;
};
rsa_key* Signatures::privateKey_ = nullptr;

// One row of the verification table: how to sign, what to alter afterwards, and what the verifier
// must return and print.
struct Case {
  const char* name;
  const char* hash;    // signing hash (and MGF1 hash)
  unsigned long salt;  // signing salt length
  enum Change { kNone, kFlipDigestBit, kFlipSignatureBit, kDropLastByte, kNoKey } change;
  bool valid;
  bool errorLine;  // "ERROR - signature verification failed."
};

TEST_F(Signatures, VerificationTable) {
  // The verifier takes no hash or salt length, so rows signed with others must fail. The error
  // line is expected where the signature does not decode properly; a well-formed signature over
  // another digest, or a missing key, is refused silently.
  const Case cases[] = {
      {"mixed, salt 64", "mixed", 64, Case::kNone, true, false},
      {"salt 32", "mixed", 32, Case::kNone, false, true},
      {"sha256 as hash", "sha256", 64, Case::kNone, false, true},
      {"digest bit flipped", "mixed", 64, Case::kFlipDigestBit, false, false},
      // A changed signature decodes to noise: the padding check fails.
      {"signature bit flipped", "mixed", 64, Case::kFlipSignatureBit, false, true},
      {"one byte short", "mixed", 64, Case::kDropLastByte, false, true},
      {"no key", "mixed", 64, Case::kNoKey, false, false},
  };
  // find_hash below looks names up in LibTomCrypt's registry, so the hashes must be registered
  // first.
  ASSERT_TRUE(RegisterArchiveHashes());
  RsaKeyPtr publicKey = Public();
  ASSERT_TRUE(publicKey);
  const ArchiveDigest digest = DigestOf("archive bytes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // SignDigestPss lets the caller choose hash and salt length, which SignArchiveDigest does not,
    // so it can make the signatures that must be refused.
    auto signature =
        SignDigestPss(digest.data(), digest.size(), Private(), find_hash(c.hash), c.salt, &error);
    ASSERT_TRUE(signature) << error;
    ASSERT_EQ(signature->size(), kTestKeyBits / 8u);
    // Changes go to a copy, so that the next row signs the unchanged digest.
    ArchiveDigest checked = digest;
    const rsa_key* key = publicKey.get();
    switch (c.change) {
      case Case::kNone:
        break;
      case Case::kFlipDigestBit:
        // Byte 17 lies in the first 32 bytes, the SHA-256 half; one differing bit must be enough.
        checked[17] ^= 0x04;
        break;
      case Case::kFlipSignatureBit:
        (*signature)[40] ^= 0x01;
        break;
      case Case::kDropLastByte:
        // This leaves 191 of the 192 bytes of a 1536-bit signature.
        signature->pop_back();
        break;
      case Case::kNoKey:
        key = nullptr;
        break;
    }
    testing::internal::CaptureStdout();
    bool valid = VerifyArchiveSignature(signature->data(), signature->size(), checked, key);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(out, c.errorLine ? "ERROR - signature verification failed.\n" : "");
  }
}

TEST_F(Signatures, ArchiveSigningVerifiesWithTheProcessKey) {
  const ArchiveDigest digest = DigestOf("another archive");
  std::string error;
  auto signature = SignArchiveDigest(digest, Private(), &error);
  ASSERT_TRUE(signature) << error;
  // The process-wide key outlives a test, so each test that sets it also clears it at the end.
  SetSignatureKey(Public());
  ASSERT_NE(SignatureKey(), nullptr);
  EXPECT_TRUE(VerifyArchiveSignature(signature->data(), signature->size(), digest, SignatureKey()));
  // Salts are random: two signatures of one digest differ and both verify.
  auto second = SignArchiveDigest(digest, Private(), &error);
  ASSERT_TRUE(second);
  EXPECT_NE(*signature, *second);
  EXPECT_TRUE(VerifyArchiveSignature(second->data(), second->size(), digest, SignatureKey()));
  SetSignatureKey(nullptr);
  EXPECT_EQ(SignatureKey(), nullptr);
  // The same signature verified above, so only the missing key can make it fail now.
  EXPECT_FALSE(
      VerifyArchiveSignature(signature->data(), signature->size(), digest, SignatureKey()));
}

// Extracting threads hash and verify at the same time against the one key.
TEST_F(Signatures, ThreadsHashAndVerifyAtOnce) {
  const ArchiveDigest digest = DigestOf("shared archive");
  std::string error;
  auto signature = SignArchiveDigest(digest, Private(), &error);
  ASSERT_TRUE(signature) << error;
  SetSignatureKey(Public());
  std::vector<std::thread> threads;
  // Each thread adds to its own element, so no lock is needed. The elements of a vector of bool
  // could share a byte and would race.
  std::vector<int> verified(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        ArchiveDigest mine = DigestOf("shared archive");
        verified[t] +=
            VerifyArchiveSignature(signature->data(), signature->size(), mine, SignatureKey());
      }
    });
  // The threads use the raw pointer from SignatureKey(), so all must have ended before the key is
  // cleared.
  for (auto& thread : threads) thread.join();
  SetSignatureKey(nullptr);
  EXPECT_EQ(verified, std::vector<int>(4, 5));
}

// An imported public key has no private exponent, so signing must fail and give a reason.
TEST_F(Signatures, SigningNeedsAPrivateKey) {
  RsaKeyPtr publicKey = Public();
  std::string error;
  EXPECT_FALSE(SignArchiveDigest(DigestOf("x"), *publicKey, &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(Signatures, ImportAcceptsTheThreeDerFormsAndRefusesOthers) {
  // rsa_export reads the buffer's capacity from length and stores the bytes written there, so the
  // oversized buffer is cut to fit afterwards.
  auto exported = [](int type) {
    std::vector<unsigned char> der(8192);
    unsigned long length = der.size();
    EXPECT_EQ(rsa_export(der.data(), &length, type, const_cast<rsa_key*>(&Private())), CRYPT_OK);
    der.resize(length);
    return der;
  };
  struct Form {
    const char* name;
    std::vector<unsigned char> der;
    bool imports;
  };
  // PK_STD wraps the key in a SubjectPublicKeyInfo; without it the bare RSAPublicKey is written.
  std::vector<unsigned char> spki = exported(PK_PUBLIC | PK_STD);
  // One byte short, so the outer DER length promises more than is there.
  std::vector<unsigned char> cut(spki.begin(), spki.end() - 1);
  // 0x30 is the DER tag for a sequence, so this starts plausibly: a sequence of 48 bytes. The next
  // one inside also claims 48 bytes when only 46 are left.
  std::vector<unsigned char> garbage(300, 0x30);
  const Form forms[] = {
      {"SubjectPublicKeyInfo", spki, true},
      {"RSAPublicKey", exported(PK_PUBLIC), true},
      {"RSAPrivateKey", exported(PK_PRIVATE), true},
      {"truncated", cut, false},
      {"not DER", garbage, false},
      {"empty", {}, false},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    testing::internal::CaptureStdout();
    static const unsigned char kNothing = 0;
    RsaKeyPtr key = ImportPublicKey(f.der.empty() ? &kNothing : f.der.data(), f.der.size());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(key != nullptr, f.imports);
    EXPECT_EQ(out, f.imports ? "" : "ERROR - unable to import public key.\n");
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(ImportPublicKey(nullptr, 10), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR - unable to import public key.\n");
}

TEST(SigningKeys, SizesOutsideTheSchemeAreRefused) {
  // PSS with a 64-byte hash and a 64-byte salt needs 64 + 64 + 2 = 130 bytes, or 1040 bits. So
  // 1024 and 1032 are too small, 1041 is not a whole number of bytes, and 4104 is one byte more
  // than a 4096-bit key.
  for (int bits : {1024, 1032, 1041, 4104}) {
    std::string error;
    EXPECT_EQ(GenerateSigningKey(bits, &error), nullptr) << bits;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace qv
