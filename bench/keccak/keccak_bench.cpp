// Hashes one 256 MiB buffer with our Keccak-256, OpenSSL's SHA3-256,
// "mixed" (in one thread through its descriptor, and as the unarchiver runs
// it, its halves side by side in ArchiveHash) and LibTomCrypt's SHA-256;
// prints MiB/s (best of several runs, interleaved), our Keccak-256 as a
// ratio of OpenSSL's SHA3-256 (also with each Keccak engine this CPU runs)
// and ArchiveHash as a ratio of Keccak-256.
//
// The machine's speed drifts within seconds when other builds run, so a
// ratio is not taken from two best times that may come from different
// moments: the buffer is cut into slices, each slice is hashed by both sides
// back to back (alternating which goes first), and the ratio is the median
// of the slices' ratios over all runs.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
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
// One slice of a paired measurement: long enough to dwarf a hash's set-up
// (ArchiveHash starts two threads), short enough to see one clock speed.
constexpr size_t kSliceBytes = 16u << 20;

using Bytes = std::span<const unsigned char>;
using Hash = std::function<void(Bytes)>;

double Seconds(const Hash& hash, Bytes data) {
  auto start = std::chrono::steady_clock::now();
  hash(data);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double MiBPerSecond(const Hash& hash, Bytes data) {
  return (data.size() / double(1 << 20)) / Seconds(hash, data);
}

// Appends, for each slice of `data`, the speed of `a` over the slice as a
// ratio of the speed of `b`, both measured back to back.
void PairedRatios(const Hash& a, const Hash& b, Bytes data, bool aFirst,
                  std::vector<double>& ratios) {
  for (size_t offset = 0; offset + kSliceBytes <= data.size(); offset += kSliceBytes) {
    Bytes slice = data.subspan(offset, kSliceBytes);
    double ta, tb;
    if (aFirst) {
      ta = Seconds(a, slice), tb = Seconds(b, slice);
    } else {
      tb = Seconds(b, slice), ta = Seconds(a, slice);
    }
    ratios.push_back(tb / ta);
    aFirst = !aFirst;
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

volatile unsigned char gSink;  // keeps the digests alive

void Keep(unsigned char byte) {
  gSink = static_cast<unsigned char>(gSink ^ byte);
}

Hash WithDescriptor(const ltc_hash_descriptor& desc) {
  return [&desc](Bytes data) {
    hash_state state;
    unsigned char out[64];
    desc.init(&state);
    for (size_t offset = 0; offset < data.size(); offset += kPieceBytes)
      desc.process(&state, data.data() + offset, std::min(kPieceBytes, data.size() - offset));
    desc.done(&state, out);
    Keep(out[0]);
  };
}

void WithArchiveHash(Bytes data) {
  qv::ArchiveHash hash;
  hash.Init();
  for (size_t offset = 0; offset < data.size(); offset += kPieceBytes)
    hash.Update(data.data() + offset, std::min(kPieceBytes, data.size() - offset));
  std::optional<qv::ArchiveDigest> digest = hash.Finish();
  Keep((*digest)[0]);
}

void WithOpenSsl(Bytes data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestInit_ex(ctx, EVP_sha3_256(), nullptr);
  for (size_t offset = 0; offset < data.size(); offset += kPieceBytes)
    EVP_DigestUpdate(ctx, data.data() + offset, std::min(kPieceBytes, data.size() - offset));
  EVP_DigestFinal_ex(ctx, out, &length);
  EVP_MD_CTX_free(ctx);
  Keep(out[0]);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 5;
  if (runs < 1) runs = 1;
  std::vector<unsigned char> buffer(kBufferBytes);
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (auto& byte : buffer) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    byte = static_cast<unsigned char>(x);
  }
  Bytes data(buffer);
  const Hash ours = WithDescriptor(qv::kSha3_256Descriptor);
  const Hash mixed = WithDescriptor(qv::kMixedDescriptor);
  const qv::KeccakEngine& engine = qv::KeccakEngineInUse();
  std::span<const qv::KeccakEngine> engines = qv::KeccakEnginesOfThisCpu();

  // Interleaved, so that a change of clock speed affects all alike.
  double oursBest = 0, opensslBest = 0, sideBySideBest = 0, mixedBest = 0;
  std::vector<double> oursRatios, sideBySideRatios;
  std::vector<std::vector<double>> engineRatios(engines.size());
  for (int i = 0; i < runs; ++i) {
    oursBest = std::max(oursBest, MiBPerSecond(ours, data));
    opensslBest = std::max(opensslBest, MiBPerSecond(WithOpenSsl, data));
    sideBySideBest = std::max(sideBySideBest, MiBPerSecond(WithArchiveHash, data));
    mixedBest = std::max(mixedBest, MiBPerSecond(mixed, data));
    PairedRatios(ours, WithOpenSsl, data, i % 2 == 0, oursRatios);
    PairedRatios(WithArchiveHash, ours, data, i % 2 == 0, sideBySideRatios);
    for (size_t e = 0; e < engines.size(); ++e) {
      qv::UseKeccakEngine(engines[e]);
      PairedRatios(ours, WithOpenSsl, data.first(kBufferBytes / 4), i % 2 == 0, engineRatios[e]);
    }
    qv::UseKeccakEngine(engine);
  }
  double sha256 = 0;
  for (int i = 0; i < runs; ++i)
    sha256 = std::max(sha256, MiBPerSecond(WithDescriptor(sha256_desc), data));

  printf("buffer: 256 MiB in 1 MiB pieces, best of %d runs; ratios: median of %zu slices\n", runs,
         oursRatios.size());
  printf("Keccak-256 (ours)              %8.1f MiB/s   (engine %s)\n", oursBest, engine.name);
  printf("SHA3-256 (OpenSSL, baseline)   %8.1f MiB/s\n", opensslBest);
  printf("ratio ours / OpenSSL           %8.3f   (target >= 1.0, stretch 1.2)\n",
         Median(oursRatios));
  // The portable engine is the one every CPU without the fast paths runs.
  for (size_t e = 0; e < engines.size(); ++e)
    printf("  engine %-10s / OpenSSL    %8.3f\n", engines[e].name, Median(engineRatios[e]));
  printf("mixed, halves side by side     %8.1f MiB/s   (ArchiveHash, as extraction hashes)\n",
         sideBySideBest);
  printf("ratio side by side / Keccak    %8.3f   (target >= 0.9)\n", Median(sideBySideRatios));
  printf("mixed, one thread              %8.1f MiB/s   (descriptor; libcrypto SHA-256)\n",
         mixedBest);
  printf("SHA-256 (LibTomCrypt, before)  %8.1f MiB/s\n", sha256);
  printf("cores: %u\n", std::thread::hardware_concurrency());
  return 0;
}
