/*
 * Checks the text form of key records and the signatures on them. The fixture makes two RSA keys
 * and builds a set with one record of each kind, which is written as text, parsed back and
 * verified. Bad texts are then made by hand behind a valid two-line head, and the parser must
 * refuse each with a message that says why. Parsing checks form and limits, while KeyRecordSigned
 * checks signatures, so many bad texts can use made-up hex.
 */
#include "update/key_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integrity/signing.h"

namespace qv::update {
namespace {

// Both keys are shared by the whole suite and only read by the tests, so the costly RSA generation
// runs once.
class KeyRecordsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // release() leaves a raw pointer that TearDownTestSuite has to free.
    root_ = GenerateSigningKey(1040, &error).release();
    next_ = GenerateSigningKey(1040, &error).release();
    ASSERT_TRUE(root_ && next_) << error;
  }
  static void TearDownTestSuite() {
    RsaKeyDeleter()(root_);
    RsaKeyDeleter()(next_);
  }

  // A file with one record of each kind, all signed by root_.
  static KeyRecords Sample() {
    KeyRecords records;
    records.appName = "Acme Chat";
    std::string error;
    KeyRecord rotate;
    rotate.kind = KeyRecordKind::kRotate;
    // Signer and key are not set by hand: signing fills them in, and the read-back test relies on
    // that for signer, signerId and key.
    EXPECT_TRUE(SignKeyRecord(records.appName, rotate, *root_, next_, error)) << error;
    KeyRecord delegate;
    delegate.kind = KeyRecordKind::kDelegate;
    // The key that the rotation makes the new root is here delegated and then revoked. Such a mix
    // does not matter, as no chain is walked over these records.
    delegate.key = PublicKeyDer(*next_);
    delegate.expires = 1800000000;
    EXPECT_TRUE(SignKeyRecord(records.appName, delegate, *root_, nullptr, error)) << error;
    KeyRecord revoke;
    revoke.kind = KeyRecordKind::kRevoke;
    revoke.revokedId = KeyId(PublicKeyDer(*next_));
    EXPECT_TRUE(SignKeyRecord(records.appName, revoke, *root_, nullptr, error)) << error;
    records.records = {rotate, delegate, revoke};
    return records;
  }

  static std::string SampleText() {
    std::string error;
    std::string text = KeyRecordsText(Sample(), error);
    // Empty text is how KeyRecordsText reports failure, with the reason in `error`.
    EXPECT_FALSE(text.empty()) << error;
    return text;
  }

  static rsa_key* root_;
  static rsa_key* next_;
};

rsa_key* KeyRecordsTest::root_ = nullptr;
rsa_key* KeyRecordsTest::next_ = nullptr;

TEST_F(KeyRecordsTest, RecordsReadBackAndTheirSignaturesCheck) {
  std::string text = SampleText();
  KeyRecords back;
  std::string error;
  ASSERT_TRUE(ParseKeyRecords(text, back, error)) << error;
  EXPECT_EQ(back.appName, "Acme Chat");
  ASSERT_EQ(back.records.size(), 3u);
  EXPECT_EQ(back.records[0].kind, KeyRecordKind::kRotate);
  EXPECT_EQ(back.records[0].signer, PublicKeyDer(*root_));
  EXPECT_EQ(back.records[0].signerId, KeyId(PublicKeyDer(*root_)));
  EXPECT_EQ(back.records[0].key, PublicKeyDer(*next_));
  EXPECT_EQ(back.records[1].expires, 1800000000);
  EXPECT_EQ(back.records[2].revokedId, KeyId(PublicKeyDer(*next_)));
  for (const KeyRecord& r : back.records) {
    EXPECT_TRUE(KeyRecordSigned(back.appName, r));
    // Another signer named, or the same record taken to another application.
    KeyRecord other = r;
    // The signature stays the old root's, so naming another signer must make the check fail for
    // each kind of record.
    other.signer = PublicKeyDer(*next_);
    EXPECT_FALSE(KeyRecordSigned(back.appName, other));
    // The application name is part of what is signed, so a record cannot be carried over to
    // another application.
    EXPECT_FALSE(KeyRecordSigned("Other", r));
  }
  // Writing the parsed records again gives the same bytes, so parsing loses nothing that the text
  // holds.
  EXPECT_EQ(KeyRecordsText(back, error), text);
}

TEST_F(KeyRecordsTest, ARotationNeedsTheNewRootsSignatureToo) {
  KeyRecords records = Sample();
  KeyRecord rotate = records.records[0];
  // The old root's signature is genuine, but it must not pass for the new root's consent.
  rotate.newSignature = rotate.signature;  // the old root's, twice
  EXPECT_FALSE(KeyRecordSigned(records.appName, rotate));
}

TEST_F(KeyRecordsTest, KeyIdIsThirtyTwoHexDigitsAndDiffersByKey) {
  std::string a = KeyId(PublicKeyDer(*root_));
  EXPECT_EQ(a.size(), kKeyIdDigits);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, KeyId(PublicKeyDer(*next_)));
  EXPECT_EQ(KeyRecordsFileName("Acme Chat"), "Quvelta-Acme Chat-keys.txt");
  // The name on disk keeps the blank; in a URL it becomes %20.
  EXPECT_EQ(KeyRecordsFileUrlName("Acme Chat"), "Quvelta-Acme%20Chat-keys.txt");
}

TEST_F(KeyRecordsTest, BadFilesAreRefusedWithTheLineAndWhy) {
  const std::string good = SampleText();
  const std::string head = "Quvelta-Keys 1\napp Acme Chat\n";
  // 32 lowercase hex digits fit both places it is used in: as signer key, which needs an even
  // number of digits, and as key ID.
  const std::string id(32, 'a');
  // The first real record without its line feed, so that the carriage return is the only thing
  // wrong in its case.
  const std::string line3 = good.substr(head.size(), good.find('\n', head.size()) - head.size());
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  // Fields are split at single blanks, so a doubled blank is refused and not folded. An expiry has
  // at most 18 digits, so one of 19 fails. The last case is also a single overlong line without a
  // line feed, yet must report the file's limit, so the total size has to be checked before the
  // lines.
  const Case cases[] = {
      {"empty", "", "end before their app record"},
      {"no magic", "Quvelta-Release 1\napp A\n", "line 1: is not the Quvelta-Keys record"},
      {"another version", "Quvelta-Keys 2\napp A\n", "format version 2 is not read here"},
      {"a name not allowed", "Quvelta-Keys 1\napp A-B\n", "line 2: is not the app record"},
      {"no line feed", head + "revoke " + id + " " + id + " ab", "line 3: has no line feed"},
      {"a carriage return", head + line3 + "\r\n", "line 3: holds a byte"},
      {"an unknown record", head + "trust " + id + "\n", "line 3: unknown record"},
      {"a blank line", head + "\n", "line 3: unknown record"},
      {"too few fields", head + "revoke " + id + " ab\n", "needs 3 fields"},
      {"a second blank", head + "revoke " + id + "  " + id + " ab\n", "needs 3 fields"},
      {"an odd signer key", head + "revoke abc " + id + " ab\n",
       "the signer's key is not lowercase hex"},
      {"an upper-case signer key", head + "revoke " + std::string(32, 'A') + " " + id + " ab\n",
       "the signer's key is not lowercase hex"},
      {"an upper-case ID", head + "revoke " + id + " " + std::string(32, 'A') + " ab\n",
       "the revoked key is not a key ID"},
      {"a bad revoked ID", head + "revoke " + id + " xyz ab\n", "the revoked key is not a key ID"},
      {"an odd signature", head + "revoke " + id + " " + id + " abc\n",
       "the signature is not lowercase hex"},
      {"a key that is no hex", head + "delegate " + id + " 0g 5 ab\n",
       "the key is not lowercase hex"},
      {"an expiry with a leading zero", head + "delegate " + id + " ab 05 ab\n",
       "the expiry is no number"},
      {"an expiry past 18 digits", head + "delegate " + id + " ab 1234567890123456789 ab\n",
       "the expiry is no number"},
      {"a rotation without the new signature", head + "rotate " + id + " ab ab\n",
       "needs 4 fields"},
      {"a line past the limit",
       head + "revoke " + id + " " + id + " " + std::string(8200, 'a') + "\n",
       "line 3: is longer than 8192"},
      {"past the file's limit", head + std::string(kKeyRecordsFileLimit, 'a'),
       "longer than 163840"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyRecords out;
    std::string error;
    EXPECT_FALSE(ParseKeyRecords(c.text, out, error));
    // Only a fragment is compared, so the rest of a message may change without breaking the case.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  std::string many = head;
  // `<=` adds one record more than the limit. The lines are well formed and identical, so the
  // count alone must cause the refusal, not a repeated record.
  for (size_t i = 0; i <= kKeyRecordLimit; ++i) many += "revoke " + id + " " + id + " ab\n";
  KeyRecords out;
  std::string error;
  EXPECT_FALSE(ParseKeyRecords(many, out, error));
  EXPECT_NE(error.find("more records than the file may hold"), std::string::npos) << error;
}

}  // namespace
}  // namespace qv::update
