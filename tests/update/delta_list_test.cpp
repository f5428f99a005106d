// The delta list: what the writer makes reads back, signed and checked with
// the archives' key, and every malformed record or foreign signature is
// refused with its reason.
#include "update/delta_list.h"

#include <gtest/gtest.h>

#include "integrity/signing.h"
#include "tests/archive/archive_fixtures.h"

namespace qv::update {
namespace {

DeltaList Sample() {
  DeltaList list;
  list.appName = "Acme Chat";
  list.serial = 7;
  DeltaEntry app;
  app.name = "Acme Chat";
  app.fromVersion = 1;
  app.toVersion = 3;
  app.length = 1900;
  app.digest.fill(0xab);
  app.file = "Quvelta-Acme_Chat-1-3-delta.xz";
  DeltaEntry component = app;
  component.role = ReleaseRole::kComponent;
  component.name = "Quvelta";
  component.fromVersion = 2;
  component.file = "Quvelta-Quvelta-2-3-delta.xz";
  list.entries = {app, component};
  return list;
}

std::string Signed(const std::string& body, const rsa_key& key) {
  std::string error;
  auto signature = SignArchiveDigest(*ReleaseBodyDigest(body), key, &error);
  return ReleaseText(body, *signature);
}

RsaKeyPtr PublicHalf(const rsa_key& key) {
  std::string hex = PublicKeyHex(key).value();
  std::vector<uint8_t> der(hex.size() / 2 + 2);
  int n = HexToBytes(der, hex);
  return ImportPublicKey(der.data(), static_cast<size_t>(n));
}

TEST(DeltaListTest, ReadsBackWhatIsWritten) {
  std::string error;
  std::string body = DeltaListBody(Sample(), error);
  ASSERT_FALSE(body.empty()) << error;
  std::string text = Signed(body, testing::TestKey());
  RsaKeyPtr key = PublicHalf(testing::TestKey());
  DeltaList back;
  ASSERT_TRUE(ReadDeltaList({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, key.get(),
                            back, error))
      << error;
  EXPECT_EQ(back.serial, 7);
  ASSERT_EQ(back.entries.size(), 2u);
  const DeltaEntry* d = back.Find(ReleaseRole::kComponent, "Quvelta", 2, 3);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->file, "Quvelta-Quvelta-2-3-delta.xz");
  EXPECT_EQ(back.Find(ReleaseRole::kApplication, "Acme Chat", 2, 3), nullptr);
  EXPECT_EQ(DeltaListFileName("Acme Chat"), "Quvelta-Acme Chat-deltas.txt");
  EXPECT_EQ(DeltaListUrlName("Acme Chat"), "Quvelta-Acme%20Chat-deltas.txt");
}

TEST(DeltaListTest, RefusesWhatBreaksTheRules) {
  std::string error;
  const std::string good = DeltaListBody(Sample(), error);
  const std::string digest(128, 'a');
  struct Case {
    const char* name;
    std::string body;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"another format", "Quvelta-Deltas 2\napp A\nserial 1\n", "version 1"},
      {"no serial", "Quvelta-Deltas 1\napp A\n", "cut"},
      {"unknown record", good + "mirror http://x/\n", "not a delta record"},
      {"versions backwards",
       "Quvelta-Deltas 1\napp A\nserial 1\ndelta application 3 2 10 " + digest + " f\n",
       "not a delta record"},
      {"digest in upper case",
       "Quvelta-Deltas 1\napp A\nserial 1\ndelta application 1 2 10 " + std::string(128, 'A') +
           " f\n",
       "not a delta record"},
      {"file name with a slash",
       "Quvelta-Deltas 1\napp A\nserial 1\ndelta application 1 2 10 " + digest + " ../f\n",
       "not a delta record"},
      {"two deltas from one version",
       "Quvelta-Deltas 1\napp A\nserial 1\ndelta application 1 2 10 " + digest +
           " f\ndelta application 1 3 10 " + digest + " g\n",
       "same version"},
      {"carriage return", "Quvelta-Deltas 1\r\napp A\nserial 1\n", "printable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaList out;
    EXPECT_FALSE(ParseDeltaListBody(c.body, out, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  std::string other;
  RsaKeyPtr stranger = GenerateSigningKey(2048, &other);
  std::string text = Signed(good, *stranger);
  RsaKeyPtr key = PublicHalf(testing::TestKey());
  DeltaList out;
  EXPECT_FALSE(ReadDeltaList({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                             key.get(), out, error));
  EXPECT_NE(error.find("not valid for the key"), std::string::npos) << error;
}

}  // namespace
}  // namespace qv::update
