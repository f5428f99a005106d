/*
 * Checks how a walk over key records turns a bundle's root key into the keys that may sign
 * releases, and how serial pins and a folder's stored trust follow from that walk. The fixture
 * makes a set of RSA keys once, and the tests name them by index. Helpers sign rotation,
 * delegation and revocation records with those keys; WalkKeyChain starts from key 0 and fills a
 * KeyChain. That chain then decides whether a release file is accepted, which serial floor applies
 * and which pins still count. The last test needs a folder on disk, where trust is written, read
 * back and compared with a bundle's key.
 */
#include "update/key_chain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "integrity/signing.h"

namespace qv::update {
namespace {

constexpr char kApp[] = "Acme";
// A fixed clock handed to the reader, so expiries are judged against it and not the wall clock. A
// delegation ending at kNow - 1 must therefore be reported as expired at 1699999999.
constexpr int64_t kNow = 1700000000;

class KeyChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The longest chain below ends at key 9, so at least ten keys are needed.
    for (int i = 0; i < 11; ++i) {
      // release() gives up the smart pointer's ownership, so the vector holds raw pointers that
      // TearDownTestSuite must free.
      keys_.push_back(GenerateSigningKey(1040, &error).release());
      ASSERT_TRUE(keys_.back()) << error;
    }
  }
  static void TearDownTestSuite() {
    for (rsa_key* k : keys_) RsaKeyDeleter()(k);
    // Without this, a repeated run of the suite would append new keys behind freed ones, and
    // Key(0) would dangle.
    keys_.clear();
  }

  static const rsa_key& Key(int i) { return *keys_[i]; }
  static std::vector<unsigned char> Der(int i) { return PublicKeyDer(Key(i)); }
  static std::string Id(int i) { return KeyId(Der(i)); }

  // A rotation carries two signatures, so both private keys go in. The record's key field is left
  // to SignKeyRecord to fill from the new root.
  static KeyRecord Rotate(int from, int to) {
    KeyRecord r;
    r.kind = KeyRecordKind::kRotate;
    std::string error;
    EXPECT_TRUE(SignKeyRecord(kApp, r, Key(from), &Key(to), error)) << error;
    return r;
  }
  // `root` is just the signing key's index: passing one that is no root, such as 6, makes a
  // correctly signed record that must still give no rights.
  static KeyRecord Delegate(int root, int key, int64_t expires) {
    KeyRecord r;
    r.kind = KeyRecordKind::kDelegate;
    r.key = Der(key);
    r.expires = expires;
    std::string error;
    EXPECT_TRUE(SignKeyRecord(kApp, r, Key(root), nullptr, error)) << error;
    return r;
  }
  // The revoked key is named by its ID alone, unlike a delegation, which carries the whole public
  // key.
  static KeyRecord Revoke(int root, int key) {
    KeyRecord r;
    r.kind = KeyRecordKind::kRevoke;
    r.revokedId = Id(key);
    std::string error;
    EXPECT_TRUE(SignKeyRecord(kApp, r, Key(root), nullptr, error)) << error;
    return r;
  }

  // A release file of `serial` signed with key `signer`.
  static std::string ReleaseSignedBy(int signer, int64_t serial = 5) {
    Release r;
    r.appName = kApp;
    r.serial = serial;
    // Well past kNow, so a refusal in these tests comes from the signing key and not from the
    // release's own age.
    r.expires = kNow + 1000;
    ReleaseEntry app;
    app.version = 2;
    app.minVersion = 1;
    app.length = 10;
    app.file = "Quvelta-Acme-2-archive.p2.l2";
    r.entries = {app};
    std::string error;
    std::string body = ReleaseBody(r, error);
    EXPECT_FALSE(body.empty()) << error;
    // The signature covers the digest of the finished body, so the body has to be complete before
    // this step and go unchanged into ReleaseText.
    auto signature = SignArchiveDigest(*ReleaseBodyDigest(body), Key(signer), &error);
    EXPECT_TRUE(signature) << error;
    return ReleaseText(body, *signature);
  }

  // Drops the parsed release and keeps the verdict; on success `signer` holds the ID of the key
  // that signed.
  static bool Read(const KeyChain& chain, const std::string& text, std::string& signer,
                   std::string& error) {
    Release out;
    return ReadReleaseWithChain({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, chain,
                                kNow, out, signer, error);
  }

  static std::vector<rsa_key*> keys_;
};

std::vector<rsa_key*> KeyChainTest::keys_;

TEST_F(KeyChainTest, WithoutRecordsTheBundlesRootSigns) {
  KeyChain chain;
  std::string error, signer;
  // Null records leave the bundle's own key as the root.
  ASSERT_TRUE(WalkKeyChain(nullptr, Der(0), {}, chain, error)) << error;
  EXPECT_EQ(chain.rootId, Id(0));
  EXPECT_TRUE(Read(chain, ReleaseSignedBy(0), signer, error)) << error;
  EXPECT_EQ(signer, Id(0));
  EXPECT_FALSE(Read(chain, ReleaseSignedBy(1), signer, error));
  EXPECT_EQ(error, "the release file's signature is not valid for the key");
}

// Who may sign after a walk over each set of records, from root 0.
TEST_F(KeyChainTest, TheWalkDecidesWhichKeysSign) {
  struct Case {
    const char* what;
    std::vector<KeyRecord> records;
    // IDs of keys already known to be revoked before this walk; they count even if no record given
    // here revokes them.
    std::vector<std::string> revokedBefore;
    int signer;
    const char* refusal;  // nullptr: accepted
    // Indices of the roots expected in chain.walked, from the bundle's root to the newest.
    std::vector<int> walked;
  };
  // Rotation treats the old root's records differently: its delegations end, its revocations stay.
  // Record order does not matter either: the last case lists 1 to 2 before 0 to 1, and the walk
  // still goes 0, 1, 2.
  const Case cases[] = {
      {"a rotation: the new root signs", {Rotate(0, 1)}, {}, 1, nullptr, {0, 1}},
      {"a rotation: the old root no longer does",
       {Rotate(0, 1)},
       {},
       0,
       "signature is not valid",
       {0, 1}},
      {"a release key delegated by the root", {Delegate(0, 5, kNow + 60)}, {}, 5, nullptr, {0}},
      {"a release key past its delegation",
       {Delegate(0, 5, kNow - 1)},
       {},
       5,
       "whose delegation expired at 1699999999",
       {0}},
      {"a renewed delegation counts with its latest end",
       {Delegate(0, 5, kNow - 1), Delegate(0, 5, kNow + 60)},
       {},
       5,
       nullptr,
       {0}},
      {"a revoked release key",
       {Delegate(0, 5, kNow + 60), Revoke(0, 5)},
       {},
       5,
       ", which is revoked",
       {0}},
      {"a revocation kept from an earlier check",
       {Delegate(0, 5, kNow + 60)},
       {Id(5)},
       5,
       ", which is revoked",
       {0}},
      {"an old root's delegation ends with its rotation",
       {Delegate(0, 5, kNow + 60), Rotate(0, 1)},
       {},
       5,
       "signature is not valid",
       {0, 1}},
      {"a revocation by the old root still holds after the rotation",
       {Rotate(0, 1), Delegate(1, 5, kNow + 60), Revoke(0, 5)},
       {},
       5,
       ", which is revoked",
       {0, 1}},
      {"a delegation by a key that is no root counts for nothing",
       {Delegate(6, 5, kNow + 60)},
       {},
       5,
       "signature is not valid",
       {0}},
      {"two rotations in a row", {Rotate(1, 2), Rotate(0, 1)}, {}, 2, nullptr, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyRecords records{kApp, c.records};
    KeyChain chain;
    std::string error, signer;
    // The walk succeeds in every case, even with expired, revoked or rootless delegations; the
    // refusal comes only when the release is read.
    ASSERT_TRUE(WalkKeyChain(&records, Der(0), c.revokedBefore, chain, error)) << error;
    std::vector<std::string> walked;
    for (int i : c.walked) walked.push_back(Id(i));
    EXPECT_EQ(chain.walked, walked);
    bool read = Read(chain, ReleaseSignedBy(c.signer), signer, error);
    EXPECT_EQ(read, c.refusal == nullptr) << error;
    if (c.refusal) {
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    } else {
      EXPECT_EQ(signer, Id(c.signer));
    }
  }
}

TEST_F(KeyChainTest, ChainsThatCannotBeTrustedAreRefused) {
  KeyRecord forged = Rotate(0, 1);
  // Key 0's signature stays valid, but key 2's signature over a different rotation sits where key
  // 1's belongs.
  forged.newSignature = Rotate(0, 2).newSignature;  // the new root never signed this one
  KeyRecord unsignedDelegation = Delegate(0, 5, kNow + 60);
  // One second added after signing is enough to break the signature, which shows that the expiry
  // is covered by it.
  unsignedDelegation.expires += 1;
  std::vector<KeyRecord> longChain;
  // Nine rotations, 0 to 1 up to 8 to 9: one more than the bound of 8.
  for (int i = 0; i < 9; ++i) longChain.push_back(Rotate(i, i + 1));
  struct Case {
    const char* what;
    std::vector<KeyRecord> records;
    const char* error;
  };
  // Valid signatures are not enough: the fork and the loop back consist of properly signed records
  // and still fail the whole walk.
  const Case cases[] = {
      {"one root rotated to two keys",
       {Rotate(0, 1), Rotate(0, 2)},
       "rotated to two different keys"},
      {"a rotation the new root did not sign", {forged}, "not signed by both"},
      {"a rotation back to an earlier root", {Rotate(0, 1), Rotate(1, 0)}, "leads back"},
      {"a changed delegation", {unsignedDelegation}, "a delegation by"},
      {"a revocation the root did not sign",
       {[] {
         // Signed for key 5, then pointed at key 6, so the signature no longer matches the ID.
         KeyRecord r = Revoke(0, 5);
         r.revokedId = Id(6);
         return r;
       }()},
       "a revocation by"},
      {"more rotations than the bound", longChain, "longer than 8 rotations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyRecords records{kApp, c.records};
    KeyChain chain;
    std::string error;
    EXPECT_FALSE(WalkKeyChain(&records, Der(0), {}, chain, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // Eight rotations are within the bound.
  longChain.pop_back();
  // With the last rotation gone the chain runs from key 0 to key 8: eight steps, nine roots.
  KeyRecords records{kApp, longChain};
  KeyChain chain;
  std::string error;
  ASSERT_TRUE(WalkKeyChain(&records, Der(0), {}, chain, error)) << error;
  EXPECT_EQ(chain.rootId, Id(8));
  EXPECT_EQ(ArchiveKeys(chain).size(), 9u);  // the end and every root before it
}

// The row of a stolen key: its serial stops holding anything back once the
// publisher rotates or revokes, and the pins of keys that still count stay.
TEST_F(KeyChainTest, PinsOfKeysThatNoLongerCountAreDropped) {
  // Far above the 1800000000 pinned further down, so a floor stuck here would hold back that later
  // release.
  const int64_t stolen = 999999999999999999;
  KeyChain plain;
  std::string error;
  ASSERT_TRUE(WalkKeyChain(nullptr, Der(0), {}, plain, error)) << error;
  // A state from before pins: its serial is the installed root's.
  UpdateState legacy;
  // No pins are set, so SerialFloor has to credit this serial to the installed root passed as its
  // third argument.
  legacy.highestSerial = stolen;
  EXPECT_EQ(SerialFloor(legacy, plain, Id(0)), stolen);

  KeyRecords rotated{kApp, {Rotate(0, 1)}};
  KeyChain chain;
  ASSERT_TRUE(WalkKeyChain(&rotated, Der(0), {}, chain, error)) << error;
  // Key 0 has been rotated away, so the serial credited to it no longer counts and the floor falls
  // to 0.
  EXPECT_EQ(SerialFloor(legacy, chain, Id(0)), 0);
  UpdateState state = legacy;
  // The highest serial may go down here: 999999999999999999 belonged to a key that no longer
  // counts, so 1800000000 replaces it and only key 1 gets a pin.
  PinSerial(state, chain, Id(0), Id(1), 1800000000);
  EXPECT_EQ(state.highestSerial, 1800000000);
  ASSERT_EQ(state.pins.size(), 1u);
  EXPECT_EQ(state.pins[0].first, Id(1));
  EXPECT_EQ(SerialFloor(state, chain, Id(0)), 1800000000);

  // A stolen release key: revoking it drops its pin, the root's stays.
  KeyRecords delegated{kApp, {Delegate(0, 5, kNow + 60)}};
  ASSERT_TRUE(WalkKeyChain(&delegated, Der(0), {}, chain, error)) << error;
  UpdateState pins;
  PinSerial(pins, chain, Id(0), Id(0), 40);
  PinSerial(pins, chain, Id(0), Id(5), stolen);
  // The floor is the highest pin among keys that count: of 40 and the huge serial, the latter,
  // while key 5 is still delegated.
  EXPECT_EQ(SerialFloor(pins, chain, Id(0)), stolen);
  KeyRecords revoked{kApp, {Delegate(0, 5, kNow + 60), Revoke(0, 5)}};
  ASSERT_TRUE(WalkKeyChain(&revoked, Der(0), {}, chain, error)) << error;
  // The same pins under a chain that revokes key 5: only the root's 40 is left, although the
  // delegation record is still there.
  EXPECT_EQ(SerialFloor(pins, chain, Id(0)), 40);
}

TEST_F(KeyChainTest, WhatAFolderKeepsReadsBackAndATamperedRootCountsForNothing) {
  std::string folder = ::testing::TempDir() + "key_chain_test";
  // The folder name is fixed, so leftovers of an earlier run must go first.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  chmod(folder.c_str(), 0700);
  EXPECT_TRUE(ReadStoredTrust(folder).roots.empty());
  StoredTrust trust;
  // The newest root is kept as a full key, while `roots` and `revoked` hold IDs; the last ID in
  // `roots` is this key's.
  trust.root = Der(1);
  trust.roots = {Id(0), Id(1)};
  trust.revoked = {Id(5)};
  ASSERT_TRUE(WriteStoredTrust(folder, trust));
  StoredTrust back = ReadStoredTrust(folder);
  EXPECT_EQ(back.root, trust.root);
  EXPECT_EQ(back.roots, trust.roots);
  EXPECT_EQ(back.revoked, trust.revoked);

  // A newest root that no rotation led to is no record.
  trust.root = Der(6);
  // Writing does not object to the mismatch; it is reading that discards the record.
  ASSERT_TRUE(WriteStoredTrust(folder, trust));
  EXPECT_TRUE(ReadStoredTrust(folder).roots.empty());

  // One publisher: the recorded root and those it handed over to run, no other.
  std::filesystem::remove(folder + "/" + kTrustFile);
  std::vector<std::string> lines;
  // An empty optional means no refusal. The first call finds no stored trust and records key 0;
  // the second meets that record and passes with the same key.
  EXPECT_FALSE(RefuseOtherPublisher(folder, "", kApp, Der(0), true, lines));
  EXPECT_EQ(ReadStoredTrust(folder).roots, std::vector<std::string>{Id(0)});
  EXPECT_FALSE(RefuseOtherPublisher(folder, "", kApp, Der(0), true, lines));
  std::optional<std::string> refused = RefuseOtherPublisher(folder, "", kApp, Der(6), true, lines);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("is not the key of the publisher " + Id(0).substr(0, 16)),
            std::string::npos)
      << *refused;
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qv::update
