// Key files and file digests of the signing side.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "integrity/signing.h"

namespace qv {
namespace {

class KeyFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    key_ = GenerateSigningKey(1536, &error).release();
    ASSERT_NE(key_, nullptr) << error;
  }
  static void TearDownTestSuite() { RsaKeyPtr{key_}; }

  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qv-signing-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const char* name) const { return dir_ + "/" + name; }
  std::string Write(const char* name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
    return Path(name);
  }

  static rsa_key* key_;
  std::string dir_;
};
rsa_key* KeyFiles::key_ = nullptr;

TEST_F(KeyFiles, PrivateKeyRoundTripsWithMode0600AndIsNeverOverwritten) {
  std::string error;
  ASSERT_TRUE(WritePrivateKeyFile(Path("key"), *key_, &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(Path("key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RsaKeyPtr read = ReadPrivateKeyFile(Path("key"), &error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(PublicKeyHex(*read), PublicKeyHex(*key_));
  // The key that was read signs what the original's public half verifies.
  ArchiveDigest digest{};
  digest[3] = 7;
  auto signature = SignArchiveDigest(digest, *read, &error);
  ASSERT_TRUE(signature) << error;
  EXPECT_TRUE(VerifyArchiveSignature(signature->data(), signature->size(), digest, key_));

  std::ifstream in(Path("key"));
  std::string before((std::istreambuf_iterator<char>(in)), {});
  EXPECT_FALSE(WritePrivateKeyFile(Path("key"), *key_, &error));
  EXPECT_NE(error.find("already exists"), std::string::npos) << error;
  std::ifstream again(Path("key"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("link").c_str()), 0);
  EXPECT_FALSE(WritePrivateKeyFile(Path("link"), *key_, &error));
  EXPECT_NE(access(Path("elsewhere").c_str(), F_OK), 0);
}

TEST_F(KeyFiles, FilesThatHoldNoKeyAreRefusedWithTheirName) {
  std::string error;
  ASSERT_TRUE(WritePublicKeyFile(Path("public"), *key_, &error)) << error;
  const std::string begin = "-----BEGIN RSA PRIVATE KEY-----\n",
                    end = "-----END RSA PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string path;
    bool asPrivate;  // read with ReadPrivateKeyFile, else ReadPublicKeyFile
  };
  const Case cases[] = {
      {"missing private", Path("none"), true},
      {"missing public", Path("none"), false},
      {"empty private", Write("empty", ""), true},
      {"empty public", Path("empty"), false},
      {"public key as private", Path("public"), true},
      {"text as private", Write("text", "hello\n"), true},
      {"bad base64", Write("bad64", begin + "AB$CD===\n" + end), true},
      {"empty PEM", Write("emptypem", begin + end), true},
      {"PEM of no key", Write("nokey", begin + "MAMCAQA=\n" + end), true},
      {"odd hex", Write("odd", "30820\n"), false},
      {"hex of no key", Write("nohex", "3003020100\n"), false},
      {"not hex", Write("nothex", "zz\n"), false},
      {"a folder", dir_, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    error.clear();
    bool read = c.asPrivate ? ReadPrivateKeyFile(c.path, &error) != nullptr
                            : ReadPublicKeyFile(c.path, &error).has_value();
    EXPECT_FALSE(read);
    EXPECT_EQ(error.rfind(c.path + ":", 0), 0u) << error;
  }
  std::optional<std::string> hex = ReadPublicKeyFile(Path("public"), &error);
  ASSERT_TRUE(hex) << error;
  EXPECT_EQ(hex, PublicKeyHex(*key_));
}

TEST_F(KeyFiles, MixedDigestOfFile) {
  std::string error;
  auto digest = MixedDigestOfFile(Write("abc", "abc"), &error);
  ASSERT_TRUE(digest) << error;
  static const unsigned char kStart[] = {0xba, 0x78, 0x16, 0xbf},
                             kKeccakStart[] = {0x4e, 0x03, 0x65, 0x7a};
  EXPECT_EQ(memcmp(digest->data(), kStart, 4), 0);
  EXPECT_EQ(memcmp(digest->data() + 32, kKeccakStart, 4), 0);
  EXPECT_FALSE(MixedDigestOfFile(Path("none"), &error));
  EXPECT_FALSE(MixedDigestOfFile(dir_, &error));
}

}  // namespace
}  // namespace qv
