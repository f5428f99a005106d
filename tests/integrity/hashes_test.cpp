// The "sha3_256" (Keccak-256) and "mixed" descriptors.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "integrity/signature.h"
#include "integrity/src/hashes/mixedhash/mixed.h"
#include "integrity/src/hashes/sha3/sha3_256.h"
#include "tests/common/capture.h"

namespace qv {
namespace {

std::string Hex(const unsigned char* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 15]);
  }
  return text;
}

std::vector<unsigned char> Pattern(size_t length) {
  std::vector<unsigned char> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  return bytes;
}

std::vector<unsigned char> Bytes(const char* text) {
  return std::vector<unsigned char>(text, text + strlen(text));
}

// Feeds `message` through `desc` in pieces cut from `pieces` in turn (0 or
// an empty list: whole), returns the hex digest.
std::string Digest(const ltc_hash_descriptor& desc, const std::vector<unsigned char>& message,
                   const std::vector<size_t>& pieces = {}) {
  hash_state state;
  EXPECT_EQ(desc.init(&state), CRYPT_OK);
  size_t offset = 0, turn = 0;
  while (offset < message.size()) {
    size_t piece = pieces.empty() ? message.size() : pieces[turn++ % pieces.size()];
    piece = std::min(piece, message.size() - offset);
    EXPECT_EQ(desc.process(&state, message.data() + offset, piece), CRYPT_OK);
    offset += piece;
  }
  std::vector<unsigned char> out(desc.hashsize);
  EXPECT_EQ(desc.done(&state, out.data()), CRYPT_OK);
  return Hex(out.data(), out.size());
}

struct Vector {
  std::vector<unsigned char> message;
  const char* sha256;
  const char* keccak256;
};

// Keccak-256 is the pre-FIPS-202 padding (0x01); SHA3-256 of "" would be
// a7ffc6f8.... The pattern lengths sit on both sides of one and two 136-byte
// blocks; 135 puts both padding bits into the block's last byte.
const std::vector<Vector>& Vectors() {
  static const std::vector<Vector> vectors = {
      {Bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {Bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      {Bytes("The quick brown fox jumps over the lazy dog"),
       "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592",
       "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15"},
      {Pattern(1), "084fed08b978af4d7d196a7446a86b58009e636b611db16211b65a9aadff29c5",
       "69c322e3248a5dfc29d73c5b0553b0185a35cd5bb6386747517ef7e53b15e287"},
      {Pattern(134), "daf759a53a20e10e7b5241f00461aad6f354e2fdbc769a69fdd6a9ef8306114e",
       "0c00ddc2482876f8fa8cc91ed55deedf61049892967f383560faf8a5787f86c5"},
      {Pattern(135), "357ebb96ceaad098f322cd545ff898c7948507845a63c727fcf6b27ff37ceac4",
       "00ef96af9cf4b24c7f269d922294444a197d0a33638c2e56634c57e892103a8f"},
      {Pattern(136), "cafc3beeb530a50bb73465c4593bac4fd06a74a4f5203ec651e858aa03024be7",
       "742061bcad767ed4c4f5883b1dcb1aad11afdcc140dc469d953759b127b9f9ed"},
      {Pattern(137), "c9eb70663c864e694427f52c8119b3540200d9d3ef2921bfbc6efa11e48bb17b",
       "e3371f61e770abf254c34239c3b0099ad90594507415bc81dd0a10b9692bbf2a"},
      {Pattern(271), "9eb71254dca673f0b8edee654d336d2f12e028604ae24896950fd4ac5410f434",
       "4401c4afbe16ff911bdbf2d38e556e5b861f3fdf0f9d4306b1c46f6ae4f73584"},
      {Pattern(272), "4d7f90b8f5b501760a5b8864a557e1b8df45d4c01cf54fd7f97ff5b98ca45c9a",
       "ac141fd7b0a0ffcd2e967254d508da3ec616596493c36fa304425647d90e6de5"},
      {Pattern(273), "f1ed23fb22a4aba7c2aa16df87ffb235b10261bac0fef2b6228d6a57ceebc1e0",
       "16192ea86793083e47731cb3c970600f04768414d92bc0540e54ce8607a0fce0"},
      {Pattern(1000), "1e9bc38cbf860b9ec31918b065f9b52476c549a782e0e7990bed8ce3868d2371",
       "80cdc8dd52cbb3dbaea8f383209893fa2bb52efbd5aedbb4b26dcfe307fcdc9b"},
  };
  return vectors;
}

TEST(Hashes, DescriptorData) {
  struct Expected {
    const ltc_hash_descriptor& desc;
    const char* name;
    int id;
    unsigned long size;
    unsigned long oidLast;
  };
  for (const Expected& e : {Expected{kSha3_256Descriptor, "sha3_256", 21, 32, 53},
                            Expected{kMixedDescriptor, "mixed", 20, 64, 52}}) {
    SCOPED_TRACE(e.name);
    EXPECT_STREQ(e.desc.name, e.name);
    EXPECT_EQ(e.desc.ID, e.id);
    EXPECT_EQ(e.desc.hashsize, e.size);
    EXPECT_EQ(e.desc.blocksize, 64u);
    ASSERT_EQ(e.desc.OIDlen, 6u);
    const unsigned long oid[6] = {1, 3, 14, 3, 2, e.oidLast};
    EXPECT_EQ(memcmp(e.desc.OID, oid, sizeof oid), 0);
    EXPECT_EQ(e.desc.test, nullptr);
    EXPECT_EQ(e.desc.hmac_block, nullptr);
  }
}

// Whole, and in pieces that cross the 135/136/137 boundaries in every phase.
TEST(Hashes, DigestsWholeAndInPieces) {
  const std::vector<std::vector<size_t>> cuts = {
      {}, {1}, {135}, {136}, {137}, {1, 135, 136, 137}, {7, 300}};
  for (const Vector& v : Vectors()) {
    SCOPED_TRACE("length " + std::to_string(v.message.size()));
    for (const auto& pieces : cuts) {
      EXPECT_EQ(Digest(kSha3_256Descriptor, v.message, pieces), v.keccak256);
      EXPECT_EQ(Digest(kMixedDescriptor, v.message, pieces), std::string(v.sha256) + v.keccak256);
    }
  }
}

// Puts back the engine that was in use when it was made.
class EngineRestorer {
 public:
  EngineRestorer() : saved_(KeccakEngineInUse()) {}
  ~EngineRestorer() { UseKeccakEngine(saved_); }

 private:
  const KeccakEngine& saved_;
};

// Every engine this CPU runs gives the known digests, whole and in pieces,
// alone and as the Keccak half of "mixed".
TEST(Hashes, EveryEngineGivesTheKnownDigests) {
  EngineRestorer restorer;
  const std::vector<std::vector<size_t>> cuts = {{}, {1}, {135}, {137}, {1, 135, 136, 137}};
  for (const KeccakEngine& engine : KeccakEnginesOfThisCpu()) {
    SCOPED_TRACE(engine.name);
    UseKeccakEngine(engine);
    for (const Vector& v : Vectors()) {
      SCOPED_TRACE("length " + std::to_string(v.message.size()));
      for (const auto& pieces : cuts) {
        EXPECT_EQ(Digest(kSha3_256Descriptor, v.message, pieces), v.keccak256);
        EXPECT_EQ(Digest(kMixedDescriptor, v.message, pieces), std::string(v.sha256) + v.keccak256);
      }
    }
  }
}

std::vector<unsigned char> RandomBytes(size_t length, uint64_t seed) {
  std::vector<unsigned char> bytes(length);
  for (auto& byte : bytes) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    byte = static_cast<unsigned char>(seed >> 24);
  }
  return bytes;
}

std::vector<unsigned char> Prefix(const std::vector<unsigned char>& bytes, size_t length) {
  return std::vector<unsigned char>(bytes.begin(), bytes.begin() + length);
}

// Lanes that no short message gives: every bit position and every lane
// different.
void FillLanes(uint64_t lanes[25]) {
  for (int i = 0; i < 25; ++i) lanes[i] = 0x0123456789ABCDEFULL * (i + 1) ^ (uint64_t{1} << i);
}

// The fast engines against the portable one: every length from 0 to 300
// (one and two blocks and the padding in every place), a long message in
// uneven pieces, the bare permutation on states that no message gives, and
// a hash that changes engines between pieces.
TEST(Hashes, EnginesAgreeWithThePortableOne) {
  EngineRestorer restorer;
  std::span<const KeccakEngine> engines = KeccakEnginesOfThisCpu();
  ASSERT_STREQ(engines.front().name, "portable");
  const auto message = RandomBytes((1 << 20) + 77, 0x9E3779B97F4A7C15ULL);
  const std::vector<size_t> uneven = {1, 4095, 136, 65536, 135, 7, 272 * 40 + 3};
  UseKeccakEngine(engines.front());
  std::vector<std::string> expected;
  for (size_t length = 0; length <= 300; ++length)
    expected.push_back(Digest(kSha3_256Descriptor, Prefix(message, length)));
  const std::string expectedLong = Digest(kSha3_256Descriptor, message);
  const std::string expectedUneven = Digest(kSha3_256Descriptor, message, uneven);
  EXPECT_EQ(expectedUneven, expectedLong);
  uint64_t expectedLanes[25];
  FillLanes(expectedLanes);
  engines.front().permute(expectedLanes);

  for (const KeccakEngine& engine : engines.subspan(1)) {
    SCOPED_TRACE(engine.name);
    UseKeccakEngine(engine);
    for (size_t length = 0; length <= 300; ++length)
      EXPECT_EQ(Digest(kSha3_256Descriptor, Prefix(message, length)), expected[length])
          << "length " << length;
    EXPECT_EQ(Digest(kSha3_256Descriptor, message), expectedLong);
    EXPECT_EQ(Digest(kSha3_256Descriptor, message, uneven), expectedLong);
    uint64_t lanes[25];
    FillLanes(lanes);
    engine.permute(lanes);
    EXPECT_EQ(memcmp(lanes, expectedLanes, sizeof lanes), 0);
  }

  // One hash whose pieces go to each engine in turn.
  hash_state state;
  ASSERT_EQ(kSha3_256Descriptor.init(&state), CRYPT_OK);
  for (size_t offset = 0, turn = 0; offset < message.size(); ++turn) {
    UseKeccakEngine(engines[turn % engines.size()]);
    size_t piece = std::min(uneven[turn % uneven.size()], message.size() - offset);
    ASSERT_EQ(kSha3_256Descriptor.process(&state, message.data() + offset, piece), CRYPT_OK);
    offset += piece;
  }
  unsigned char out[kKeccak256DigestBytes];
  ASSERT_EQ(kSha3_256Descriptor.done(&state, out), CRYPT_OK);
  EXPECT_EQ(Hex(out, sizeof out), expectedLong);
}

TEST(Hashes, ArchiveHashFunctionsGiveMixedDigest) {
  for (const Vector& v : Vectors()) {
    hash_state state;
    ASSERT_TRUE(InitArchiveHash(state));
    size_t half = v.message.size() / 2;
    EXPECT_TRUE(UpdateArchiveHash(state, std::span(v.message).first(half)));
    EXPECT_TRUE(UpdateArchiveHash(state, v.message.data() + half, v.message.size() - half));
    std::optional<ArchiveDigest> digest = FinishArchiveHash(state);
    ASSERT_TRUE(digest);
    EXPECT_EQ(Hex(digest->data(), digest->size()), std::string(v.sha256) + v.keccak256);
  }
}

// A finished state refuses more input and a second done, leaves itself as
// it was, and init starts it again.
TEST(Hashes, FinishedStateRefusesUntilInit) {
  const auto message = Pattern(200);
  for (const ltc_hash_descriptor* desc : {&kSha3_256Descriptor, &kMixedDescriptor}) {
    SCOPED_TRACE(desc->name);
    hash_state state;
    memset(&state, 0, sizeof state);
    ASSERT_EQ(desc->init(&state), CRYPT_OK);
    ASSERT_EQ(desc->process(&state, message.data(), message.size()), CRYPT_OK);
    std::vector<unsigned char> out(desc->hashsize), again(desc->hashsize, 0xEE);
    ASSERT_EQ(desc->done(&state, out.data()), CRYPT_OK);
    hash_state finished;
    memcpy(&finished, &state, sizeof state);
    EXPECT_NE(desc->process(&state, message.data(), 1), CRYPT_OK);
    EXPECT_NE(desc->done(&state, again.data()), CRYPT_OK);
    EXPECT_EQ(memcmp(&finished, &state, sizeof state), 0);
    EXPECT_EQ(again, std::vector<unsigned char>(desc->hashsize, 0xEE));
    ASSERT_EQ(desc->init(&state), CRYPT_OK);
    ASSERT_EQ(desc->process(&state, message.data(), message.size()), CRYPT_OK);
    ASSERT_EQ(desc->done(&state, again.data()), CRYPT_OK);
    EXPECT_EQ(again, out);
  }
  // A state that was never started is refused too, not written through.
  for (const ltc_hash_descriptor* desc : {&kSha3_256Descriptor, &kMixedDescriptor}) {
    hash_state garbage;
    memset(&garbage, 0x5A, sizeof garbage);
    unsigned char out[64];
    EXPECT_NE(desc->process(&garbage, message.data(), message.size()), CRYPT_OK);
    EXPECT_NE(desc->done(&garbage, out), CRYPT_OK);
  }
  hash_state state;
  ASSERT_TRUE(InitArchiveHash(state));
  ASSERT_TRUE(FinishArchiveHash(state));
  EXPECT_FALSE(UpdateArchiveHash(state, message.data(), 1));
  EXPECT_FALSE(FinishArchiveHash(state));
}

int RegisteredHashCount() {
  int count = 0;
  for (int i = 0; i < 32; ++i)
    if (hash_descriptor[i].name != nullptr) ++count;
  return count;
}

// The digests of this process, made with whatever SHA-256 it has: run by
// WithoutLibcryptoTheSameDigests in a process that cannot load libcrypto,
// where it must find LibTomCrypt's SHA-256 at work.
TEST(Hashes, DISABLED_KnownDigestsWithoutLibcrypto) {
  ASSERT_EQ(dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD), nullptr);
  const std::vector<std::vector<size_t>> cuts = {{}, {1}, {63, 64, 65}, {7, 300}};
  for (const Vector& v : Vectors()) {
    SCOPED_TRACE("length " + std::to_string(v.message.size()));
    for (const auto& pieces : cuts) {
      EXPECT_EQ(Digest(kMixedDescriptor, v.message, pieces), std::string(v.sha256) + v.keccak256);
    }
    // The half that runs on a thread of its own takes the same path.
    hash_state state;
    ASSERT_EQ(kMixedDescriptor.init(&state), CRYPT_OK);
    EXPECT_EQ(MixedProcessSha256Half(&state, v.message.data(), v.message.size()), CRYPT_OK);
    EXPECT_EQ(MixedProcessKeccakHalf(&state, v.message.data(), v.message.size()), CRYPT_OK);
    unsigned char out[kMixedDigestBytes];
    ASSERT_EQ(kMixedDescriptor.done(&state, out), CRYPT_OK);
    EXPECT_EQ(Hex(out, sizeof out), std::string(v.sha256) + v.keccak256);
  }
  EXPECT_EQ(dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD), nullptr) << "libcrypto was loaded";
  EXPECT_EQ(dlopen("libcrypto.so.3", RTLD_NOW), nullptr) << "libcrypto could be loaded";
}

// On a machine without libcrypto the mixed hash falls back to LibTomCrypt's
// SHA-256 and must give the same digests. The library is made unloadable
// for real: a child in a mount namespace of its own has /dev/null bound
// over it and runs the digests above in a fresh program.
TEST(Hashes, WithoutLibcryptoTheSameDigests) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount";
  void* library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) GTEST_SKIP() << "no libcrypto here: every run takes the fallback";
  link_map* map = nullptr;
  ASSERT_EQ(dlinfo(library, RTLD_DI_LINKMAP, &map), 0);
  std::string path = map->l_name;
  ASSERT_FALSE(path.empty());
  auto run = qv::testing::CaptureInChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("/dev/null", path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(77);
    }
    std::string self = "/proc/self/exe";
    execl(self.c_str(), "integrity_hashes_test", "--gtest_also_run_disabled_tests",
          "--gtest_filter=Hashes.DISABLED_KnownDigestsWithoutLibcrypto", nullptr);
    _exit(78);
  });
  if (run.status == 77) GTEST_SKIP() << "no mount namespace to hide " << path;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
}

TEST(Hashes, RegistrationIsIdempotentAcrossThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) {
        hash_state state;
        EXPECT_TRUE(InitArchiveHash(state));
        EXPECT_TRUE(UpdateArchiveHash(state, "abc", 3));
        EXPECT_TRUE(FinishArchiveHash(state));
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(RegisteredHashCount(), 3);
  EXPECT_GE(find_hash("mixed"), 0);
  EXPECT_GE(find_hash("sha256"), 0);
  EXPECT_GE(find_hash("sha3_256"), 0);
}

TEST(Hashes, FullRegistryIsReportedAndStartsNothing) {
  // Empty the registry of ours, fill every slot with stand-ins, try, restore.
  ASSERT_TRUE(RegisterArchiveHashes());
  unregister_hash(&kMixedDescriptor);
  unregister_hash(&sha256_desc);
  unregister_hash(&kSha3_256Descriptor);
  std::vector<ltc_hash_descriptor> fillers;
  std::vector<std::string> names;
  for (int i = RegisteredHashCount(); i < 32; ++i) names.push_back("filler" + std::to_string(i));
  for (const std::string& name : names) {
    ltc_hash_descriptor filler = sha256_desc;
    filler.name = name.c_str();
    fillers.push_back(filler);
  }
  for (const auto& filler : fillers) ASSERT_GE(register_hash(&filler), 0);

  hash_state state;
  memset(&state, 0x5A, sizeof state);
  hash_state untouched;
  memcpy(&untouched, &state, sizeof state);
  ::testing::internal::CaptureStdout();
  bool ok = InitArchiveHash(state);
  std::string out = ::testing::internal::GetCapturedStdout();
  for (const auto& filler : fillers) unregister_hash(&filler);
  unregister_hash(&kMixedDescriptor);  // whatever found a slot
  unregister_hash(&sha256_desc);
  unregister_hash(&kSha3_256Descriptor);

  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "WARNING: Error registering mixed hash");
  EXPECT_EQ(memcmp(&state, &untouched, sizeof state), 0);
  ASSERT_TRUE(InitArchiveHash(state));
  EXPECT_EQ(RegisteredHashCount(), 3);
}

}  // namespace
}  // namespace qv
