// Hashes one 256 MiB buffer with our Keccak-256, OpenSSL's SHA3-256,
// "mixed" (in one thread through its descriptor, and as the unarchiver runs
// it, its halves side by side in ArchiveHash) and LibTomCrypt's SHA-256;
// prints MiB/s (best of several runs, interleaved), our Keccak-256 as a
// ratio of OpenSSL's SHA3-256 and ArchiveHash as a ratio of Keccak-256.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "integrity/archive_hash.h"
#include "integrity/signature.h"
#include "integrity/src/hashes/mixedhash/mixed.h"
#include "integrity/src/hashes/sha3/sha3_256.h"

namespace {

constexpr size_t kBufferBytes = 256u << 20;
// Archives reach the hash in pieces of this size or so.
constexpr size_t kPieceBytes = 1u << 20;

double BestMiBPerSecond(int runs, const std::function<void()>& hashOnce) {
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    hashOnce();
    std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    best = std::max(best, (kBufferBytes / double(1 << 20)) / seconds.count());
  }
  return best;
}

volatile unsigned char gSink;  // keeps the digests alive

void WithDescriptor(const ltc_hash_descriptor& desc, const std::vector<unsigned char>& data) {
  hash_state state;
  unsigned char out[64];
  desc.init(&state);
  for (size_t offset = 0; offset < data.size(); offset += kPieceBytes)
    desc.process(&state, data.data() + offset, std::min(kPieceBytes, data.size() - offset));
  desc.done(&state, out);
  gSink = static_cast<unsigned char>(gSink ^ out[0]);
}

void WithArchiveHash(const std::vector<unsigned char>& data) {
  qv::ArchiveHash hash;
  hash.Init();
  for (size_t offset = 0; offset < data.size(); offset += kPieceBytes)
    hash.Update(data.data() + offset, std::min(kPieceBytes, data.size() - offset));
  std::optional<qv::ArchiveDigest> digest = hash.Finish();
  gSink = static_cast<unsigned char>(gSink ^ (*digest)[0]);
}

void WithOpenSsl(const std::vector<unsigned char>& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestInit_ex(ctx, EVP_sha3_256(), nullptr);
  for (size_t offset = 0; offset < data.size(); offset += kPieceBytes)
    EVP_DigestUpdate(ctx, data.data() + offset, std::min(kPieceBytes, data.size() - offset));
  EVP_DigestFinal_ex(ctx, out, &length);
  EVP_MD_CTX_free(ctx);
  gSink = static_cast<unsigned char>(gSink ^ out[0]);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 5;
  if (runs < 1) runs = 1;
  std::vector<unsigned char> data(kBufferBytes);
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (auto& byte : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    byte = static_cast<unsigned char>(x);
  }
  // Interleaved, so that a change of clock speed affects both alike.
  double ours = 0, openssl = 0, sideBySide = 0, mixed = 0;
  for (int i = 0; i < runs; ++i) {
    ours =
        std::max(ours, BestMiBPerSecond(1, [&] { WithDescriptor(qv::kSha3_256Descriptor, data); }));
    openssl = std::max(openssl, BestMiBPerSecond(1, [&] { WithOpenSsl(data); }));
    sideBySide = std::max(sideBySide, BestMiBPerSecond(1, [&] { WithArchiveHash(data); }));
    mixed =
        std::max(mixed, BestMiBPerSecond(1, [&] { WithDescriptor(qv::kMixedDescriptor, data); }));
  }
  double sha256 = BestMiBPerSecond(runs, [&] { WithDescriptor(sha256_desc, data); });

  printf("buffer: 256 MiB in 1 MiB pieces, best of %d runs\n", runs);
  printf("Keccak-256 (ours)              %8.1f MiB/s\n", ours);
  printf("SHA3-256 (OpenSSL, baseline)   %8.1f MiB/s\n", openssl);
  printf("ratio ours / OpenSSL           %8.3f   (target >= 0.9)\n", ours / openssl);
  printf("mixed, halves side by side     %8.1f MiB/s   (ArchiveHash, as extraction hashes)\n",
         sideBySide);
  printf("ratio side by side / Keccak    %8.3f   (target >= 0.9)\n", sideBySide / ours);
  printf("mixed, one thread              %8.1f MiB/s   (descriptor; libcrypto SHA-256)\n", mixed);
  printf("SHA-256 (LibTomCrypt, before)  %8.1f MiB/s\n", sha256);
  printf("cores: %u\n", std::thread::hardware_concurrency());
  return 0;
}
