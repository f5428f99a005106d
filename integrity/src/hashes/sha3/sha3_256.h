// "sha3_256": Keccak-256 as a LibTomCrypt hash descriptor.
//
// This is the Keccak sponge as it was before FIPS 202 standardised SHA3:
// Keccak-f[1600], rate 136 bytes, 32-byte output and the original padding
// byte 0x01 (FIPS 202 SHA3-256 pads with 0x06 and gives other digests).
// The descriptor keeps its state inside LibTomCrypt's hash_state. A state
// that has produced its digest refuses further input and a second `done`
// until `init` starts it again. Functions touch only the state they are
// given; the descriptor itself is constant data.
#pragma once

#include <tomcrypt.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv {

inline constexpr int kKeccakRateBytes = 136;
inline constexpr int kKeccak256DigestBytes = 32;

// The sponge: 25 lanes of 64 bits, lane i being state bytes 8i..8i+7 with
// the least significant byte first, and the absorb position in bits (0 to
// 1087 while absorbing, -1 once the digest has been produced).
struct Keccak256State {
  uint64_t lanes[25];
  int32_t position;
};

// Descriptor data: name "sha3_256", ID 21, digest 32 bytes, block size 64
// (descriptor data only; nothing here uses HMAC), OID 1.3.14.3.2.53, no
// self-test, no HMAC shortcut.
extern const ltc_hash_descriptor kSha3_256Descriptor;

// The same operations on a bare state, for code that holds one inside a
// larger state ("mixed"). Results are CRYPT_OK or CRYPT_ERROR (finished).
int Keccak256Init(Keccak256State& state);
int Keccak256Process(Keccak256State& state, const unsigned char* in, unsigned long count);
int Keccak256Done(Keccak256State& state, unsigned char* out);

// True while the state takes input: started and not yet finished.
bool Keccak256Absorbing(const Keccak256State& state);

// Keccak-f[1600], 24 rounds, on lanes in memory order, by the engine in use.
void KeccakF1600(uint64_t lanes[25]);

// ---- engines ----------------------------------------------------------------
//
// One implementation of Keccak-f[1600] each: the portable one, which any
// CPU runs, and those written for instructions that only some CPUs have.
// They give identical results and keep the lanes in memory order between
// calls, so a state may pass from one engine to another at any call.
struct KeccakEngine {
  const char* name;
  // 24 rounds on the lanes.
  void (*permute)(uint64_t lanes[25]);
  // For each of `blocks` whole blocks of kKeccakRateBytes at `in`: its 17
  // little-endian words XORed into lanes 0 to 16, then the permutation.
  void (*absorb)(uint64_t lanes[25], const unsigned char* in, size_t blocks);
};

// The engines this CPU can run, "portable" first and the fastest last.
// Constant data after the first call; any thread may call.
std::span<const KeccakEngine> KeccakEnginesOfThisCpu();

// The engine that every hash uses: the fastest of KeccakEnginesOfThisCpu()
// unless UseKeccakEngine chose another. Any thread may call.
const KeccakEngine& KeccakEngineInUse();

// Makes `engine` (one of KeccakEnginesOfThisCpu()) the engine in use, for
// tests and benchmarks that compare engines. Hashes already under way go on
// with it; their digests do not change.
void UseKeccakEngine(const KeccakEngine& engine);

}  // namespace qv
