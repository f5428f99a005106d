// The chain of trust for real: a site made by "packager publish" and
// "packager keys", served by nginx, and bundles made by "packager wrap"
// started in the sandbox. One story, row by row, each row served by the
// site and met by the next start's updater: a stolen root fast-forwards the
// serial and the publisher recovers by rotating to a new root; the new root
// delegates to a release key, which later is stolen and revoked; a
// delegation past its end; a chain longer than the bound; and a bundle of
// another publisher over the installed application. Each row is refused,
// or recovers, with a line that says why, and the installed version still
// starts.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "integrity/signing.h"
#include "packager/site/site_keys.h"
#include "packager/site/site_release.h"
#include "tests/update/update_fixture.h"
#include "update/key_records.h"
#include "update/release_file.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

class KeyTrustTest : public UpdateTest {
 protected:
  RsaKeyPtr ReadKey(const std::string& name) {
    std::string error;
    RsaKeyPtr key = ReadPrivateKeyFile(work_ + "/" + name, &error);
    EXPECT_TRUE(key) << error;
    return key;
  }

  // The site's release, read back with `signer`.
  update::Release SiteRelease(const rsa_key& signer) {
    std::string text = Slurp(work_ + "/site/Quvelta-Hello-release.txt");
    update::Release r;
    std::string error;
    EXPECT_TRUE(update::ReadRelease({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                                    &signer, r, error))
        << error;
    return r;
  }

  // What a thief holding `key` serves: the site's release, changed, signed
  // with it. nginx's validators are the size and the second: each file
  // written gets a second of its own.
  void ServeSignedBy(const rsa_key& key, update::Release r) {
    std::string error;
    ASSERT_TRUE(packager::WriteSiteRelease(r, work_ + "/site", key, error)) << error;
    Touch(work_ + "/site/Quvelta-Hello-release.txt");
  }

  void Touch(const std::string& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++second_));
  }

  // The site's key records with `more` added, as a thief or a test writes
  // them (signed as they stand).
  void AddSiteRecords(const std::vector<update::KeyRecord>& more) {
    const std::string path = work_ + "/site/Quvelta-Hello-keys.txt";
    std::optional<update::KeyRecords> held;
    std::string error;
    ASSERT_TRUE(packager::ReadKeyRecordsFile(path, "Hello", held, error)) << error;
    update::KeyRecords records = held.value_or(update::KeyRecords{"Hello", {}});
    for (const update::KeyRecord& r : more) records.records.push_back(r);
    ASSERT_TRUE(packager::WriteKeyRecordsFile(path, records, error)) << error;
    Touch(path);
  }

  // One start of the bundle and the lines of its updater.
  std::string StartAndCheck(const std::string& version) {
    size_t before = Logs().size();
    StartRuns(version);
    return WaitForUpdaters(++updaters_).substr(before);
  }

  int second_ = 0;
  size_t updaters_ = 0;
};

TEST_F(KeyTrustTest, StolenRevokedExpiredAndForeignKeysAndTheRecoveryByRotation) {
  Publish("1");
  WrapV1(false);
  std::string logs = StartAndCheck("1");
  const std::string genuine = Slurp(work_ + "/site/Quvelta-Hello-release.txt");
  RsaKeyPtr oldRoot = ReadKey("app.key");

  // 1. The root is stolen: the thief signs serial 999999999999999999, which
  // the client takes (nothing newer to install) and keeps as its highest.
  {
    update::Release r = SiteRelease(*oldRoot);
    r.serial = 999999999999999999;
    ServeSignedBy(*oldRoot, r);
  }
  logs = StartAndCheck("1");
  EXPECT_TRUE(Contains(logs, "not above 1, the installed one")) << logs;
  EXPECT_TRUE(Contains(Slurp(Master() + "/QVUpdateState"), "999999999999999999"));
  std::ofstream(work_ + "/site/Quvelta-Hello-release.txt", std::ios::trunc) << genuine;
  Touch(work_ + "/site/Quvelta-Hello-release.txt");

  // The publisher's new key alone cannot pass it: the bundle trusts the
  // old root only, and the old root's pin holds.
  Publish("2");
  logs = StartAndCheck("1");
  EXPECT_TRUE(Contains(logs, "the highest seen here")) << logs;

  // 2. Recovery: the old root hands over to a new one; the new root signs
  // version 3. The pin of the old root goes with it, and version 3
  // installs with no user action.
  Must(Packager(), {"keygen", "--private", "root2.key", "--public", "root2.pub", "--bits", "2048"});
  Must(Packager(), {"keys", "rotate", "--root", "app.key", "--new-root", "root2.key", "--app-name",
                    "Hello", "--out", "rotation.keys"});
  Publish("3", {"--key", "root2.key", "--key-records", "rotation.keys"});
  logs = StartAndCheck("1");
  EXPECT_TRUE(Contains(logs, "[Update] Following the key rotation from ")) << logs;
  EXPECT_TRUE(Contains(logs, "were signed by keys that no longer count")) << logs;
  EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 3")) << logs;
  StartAndCheck("3");

  // 3. The new root stays offline: a release key signs version 4.
  Must(Packager(),
       {"keygen", "--private", "release.key", "--public", "release.pub", "--bits", "2048"});
  Must(Packager(), {"keys", "delegate", "--root", "root2.key", "--release", "release.pub",
                    "--app-name", "Hello", "--out", "release.keys"});
  Publish("4", {"--key", "release.key", "--key-records", "release.keys"});
  logs = StartAndCheck("3");
  EXPECT_TRUE(Contains(logs, "[Update] The release file is signed by the release key")) << logs;
  EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 4")) << logs;
  StartAndCheck("4");
  RsaKeyPtr newRoot = ReadKey("root2.key");
  RsaKeyPtr releaseKey = ReadKey("release.key");
  const update::Release v4 = SiteRelease(*releaseKey);

  // The packager refuses to publish with a key the site has revoked.
  Must(Packager(), {"keys", "revoke", "--root", "root2.key", "--revoke", "release.pub",
                    "--app-name", "Hello", "--out", "revoke.keys"});
  Must(Packager(), {"keys", "add", "--site", "site", "--app-name", "Hello", "revoke.keys"});
  std::vector<std::string> publish5 = {"publish", "--out", "site"};
  for (const std::string& a : AppArgs("5")) publish5.push_back(a);
  publish5.insert(publish5.end(), {"--key", "release.key"});
  RunResult refused = Run(Packager(), publish5);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Contains(refused.err, "is revoked in the site's key records")) << refused.err;

  // Keys made in the test for the rows below: 1040 bits are enough here.
  std::string error;
  std::vector<RsaKeyPtr> made;
  for (int i = 0; i < 10; ++i) {
    made.push_back(GenerateSigningKey(1040, &error));
    ASSERT_TRUE(made.back()) << error;
  }
  auto signedRecord = [&](update::KeyRecord r, const rsa_key& signer, const rsa_key* next) {
    std::string why;
    EXPECT_TRUE(update::SignKeyRecord("Hello", r, signer, next, why)) << why;
    return r;
  };
  const std::string keysFile = work_ + "/site/Quvelta-Hello-keys.txt";
  const std::string siteKeys = Slurp(keysFile);
  auto restoreKeys = [&] {
    std::ofstream(keysFile, std::ios::binary | std::ios::trunc) << siteKeys;
    Touch(keysFile);
  };
  auto version5 = [&] {
    update::Release r = v4;
    r.entries[0].version = 5;  // names version 4's archive: never reached
    return r;
  };

  struct Row {
    const char* attack;
    std::function<void()> serve;
    const char* refusal;
  };
  const Row rows[] = {
      {"a release signed by a revoked key (the stolen release key)",
       [&] { ServeSignedBy(*releaseKey, version5()); }, ", which is revoked"},
      {"a release key past its delegation's end",
       [&] {
         update::KeyRecord d;
         d.kind = update::KeyRecordKind::kDelegate;
         d.key = update::PublicKeyDer(*made[0]);
         d.expires = static_cast<int64_t>(time(nullptr)) - 60;
         AddSiteRecords({signedRecord(d, *newRoot, nullptr)});
         ServeSignedBy(*made[0], version5());
       },
       "whose delegation expired at"},
      {"a chain of rotations longer than the bound",
       [&] {
         restoreKeys();
         std::vector<update::KeyRecord> chain;
         update::KeyRecord rotate;
         rotate.kind = update::KeyRecordKind::kRotate;
         chain.push_back(signedRecord(rotate, *newRoot, made[1].get()));
         for (int i = 1; i < 9; ++i) {
           chain.push_back(signedRecord(rotate, *made[i], made[i + 1].get()));
         }
         AddSiteRecords(chain);
         ServeSignedBy(*made[9], version5());
       },
       "[Update] Refusing the key chain: the key chain is longer than 8 rotations"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.attack);
    row.serve();
    logs = StartAndCheck("4");
    EXPECT_TRUE(Contains(logs, row.refusal)) << logs;
    EXPECT_FALSE(fs::exists(Master() + "/Quvelta-Hello-5-complete"));
  }
  restoreKeys();

  // 4. Another publisher's Hello 1 over the installed application: it
  // neither runs what is installed nor installs over it.
  Must(Packager(), {"keygen", "--private", "other.key", "--public", "other.pub", "--bits", "2048"});
  std::vector<std::string> wrap = {"wrap", "--out", "dist/Other.app", "--update-url", url_};
  for (const std::string& a : AppArgs("1")) wrap.push_back(a);
  wrap.insert(wrap.end(), {"--key", "other.key"});
  Must(Packager(), wrap);
  const std::vector<std::string> before = MasterEntries("Quvelta-");
  RunResult other = Run(work_ + "/dist/Other.app/Contents/MacOS/Hello", {});
  EXPECT_EQ(other.status, 1);
  EXPECT_TRUE(Contains(other.out + other.err, "[Trust] Refusing to run from or install into"))
      << other.out << other.err;
  EXPECT_FALSE(Contains(other.out, "running=")) << other.out;
  EXPECT_EQ(MasterEntries("Quvelta-"), before);
  StartRuns("4");
}

}  // namespace
}  // namespace qv::wrappertest
