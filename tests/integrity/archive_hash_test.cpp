// ArchiveHash: the mixed digest with its halves on two threads.
#include "integrity/archive_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "integrity/src/hashes/mixedhash/mixed.h"

namespace qv {
namespace {

std::vector<uint8_t> Pattern(size_t length) {
  std::vector<uint8_t> bytes(length);
  uint32_t x = 0x2545F491;
  for (auto& byte : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    byte = static_cast<uint8_t>(x);
  }
  return bytes;
}

ArchiveDigest DescriptorDigest(const std::vector<uint8_t>& message) {
  hash_state state;
  EXPECT_EQ(kMixedDescriptor.init(&state), CRYPT_OK);
  EXPECT_EQ(kMixedDescriptor.process(&state, message.data(), message.size()), CRYPT_OK);
  ArchiveDigest digest{};
  EXPECT_EQ(kMixedDescriptor.done(&state, digest.data()), CRYPT_OK);
  return digest;
}

// Lengths around the 256 KiB block and beyond the blocks that may wait, fed
// in pieces that cross block ends in every phase: the digest is the
// descriptor's over the same bytes.
TEST(ArchiveHash, DigestIsTheDescriptorsInAnyPieces) {
  constexpr size_t kBlock = 262144;
  const std::vector<size_t> lengths = {0,          1,          kBlock - 1,     kBlock,
                                       kBlock + 1, 3 * kBlock, 9 * kBlock + 77};
  const std::vector<size_t> pieces = {1, 4095, 65536, kBlock, kBlock + 3, 1 << 20};
  for (size_t length : lengths) {
    std::vector<uint8_t> message = Pattern(length);
    ArchiveDigest expected = DescriptorDigest(message);
    for (size_t piece : pieces) {
      SCOPED_TRACE("length " + std::to_string(length) + " piece " + std::to_string(piece));
      ArchiveHash hash;
      ASSERT_TRUE(hash.Init());
      for (size_t offset = 0; offset < length; offset += piece)
        hash.Update(message.data() + offset, std::min(piece, length - offset));
      std::optional<ArchiveDigest> digest = hash.Finish();
      ASSERT_TRUE(digest);
      EXPECT_EQ(*digest, expected);
    }
  }
}

TEST(ArchiveHash, KnownDigestAndFinishOnce) {
  ArchiveHash hash;
  ASSERT_TRUE(hash.Init());
  hash.Update(reinterpret_cast<const uint8_t*>("abc"), 3);
  std::optional<ArchiveDigest> digest = hash.Finish();
  ASSERT_TRUE(digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : *digest) hex += {kDigits[byte >> 4], kDigits[byte & 15]};
  EXPECT_EQ(hex,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
            "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  // Finished: more input is ignored and no second digest is given.
  hash.Update(reinterpret_cast<const uint8_t*>("abc"), 3);
  EXPECT_FALSE(hash.Finish());
}

// A hash that is dropped unfinished, with blocks still waiting, stops its
// threads without a digest; one never started gives none.
TEST(ArchiveHash, DroppedOrNeverStarted) {
  std::vector<uint8_t> message = Pattern(8 << 20);
  {
    ArchiveHash hash;
    ASSERT_TRUE(hash.Init());
    hash.Update(message.data(), message.size());
  }
  ArchiveHash idle;
  idle.Update(message.data(), 10);
  EXPECT_FALSE(idle.Finish());
}

}  // namespace
}  // namespace qv
