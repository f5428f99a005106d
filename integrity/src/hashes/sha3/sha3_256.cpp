#include "integrity/src/hashes/sha3/sha3_256.h"

#include <cstring>
#include <new>

namespace qv {

static_assert(sizeof(Keccak256State) <= sizeof(hash_state), "Keccak state must fit in hash_state");
static_assert(alignof(Keccak256State) <= alignof(hash_state));

namespace {

constexpr int kRateBits = kKeccakRateBytes * 8;

// ---- Keccak-f[1600] -------------------------------------------------------

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offset of lane x + 5y.
constexpr int kRotations[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

inline uint64_t Rol(uint64_t v, int n) {
  return n == 0 ? v : (v << n) | (v >> (64 - n));
}

// ---- the sponge -----------------------------------------------------------

inline unsigned char* StateBytes(Keccak256State& s) {
  return reinterpret_cast<unsigned char*>(s.lanes);
}

inline uint64_t LoadLittleEndian64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline void XorByte(Keccak256State& s, int index, unsigned char b) {
  s.lanes[index / 8] ^= static_cast<uint64_t>(b) << (8 * (index % 8));
}

Keccak256State& StateOf(hash_state* md) {
  return *reinterpret_cast<Keccak256State*>(md);
}

int DescInit(hash_state* md) {
  if (md == nullptr) return CRYPT_INVALID_ARG;
  return Keccak256Init(StateOf(md));
}

int DescProcess(hash_state* md, const unsigned char* in, unsigned long count) {
  if (md == nullptr || (in == nullptr && count > 0)) return CRYPT_INVALID_ARG;
  return Keccak256Process(StateOf(md), in, count);
}

int DescDone(hash_state* md, unsigned char* out) {
  if (md == nullptr || out == nullptr) return CRYPT_INVALID_ARG;
  return Keccak256Done(StateOf(md), out);
}

}  // namespace

void KeccakF1600(uint64_t a[25]) {
  for (int round = 0; round < 24; ++round) {
    uint64_t c[5], b[25];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ Rol(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[x + y] ^= d;
    }
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y)
        b[y + 5 * ((2 * x + 3 * y) % 5)] = Rol(a[x + 5 * y], kRotations[x + 5 * y]);
    for (int y = 0; y < 25; y += 5)
      for (int x = 0; x < 5; ++x) a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
    a[0] ^= kRoundConstants[round];
  }
}

int Keccak256Init(Keccak256State& s) {
  memset(s.lanes, 0, sizeof s.lanes);
  s.position = 0;
  return CRYPT_OK;
}

int Keccak256Process(Keccak256State& s, const unsigned char* in, unsigned long count) {
  if (s.position < 0) return CRYPT_ERROR;
  int index = s.position / 8;
  // Finish a block begun by an earlier call, byte by byte.
  if (index != 0) {
    while (count > 0 && index < kKeccakRateBytes) {
      XorByte(s, index++, *in++);
      --count;
    }
    if (index == kKeccakRateBytes) {
      KeccakF1600(s.lanes);
      index = 0;
    }
  }
  // Whole blocks as 17 words each: the bulk of every archive goes this way.
  while (count >= static_cast<unsigned long>(kKeccakRateBytes)) {
    for (int i = 0; i < kKeccakRateBytes / 8; ++i) s.lanes[i] ^= LoadLittleEndian64(in + 8 * i);
    KeccakF1600(s.lanes);
    in += kKeccakRateBytes;
    count -= kKeccakRateBytes;
  }
  while (count > 0) {
    XorByte(s, index++, *in++);
    --count;
  }
  s.position = index * 8;
  return CRYPT_OK;
}

int Keccak256Done(Keccak256State& s, unsigned char* out) {
  if (s.position < 0) return CRYPT_ERROR;
  // Original Keccak padding: 0x01 after the message, 0x80 in the block's
  // last byte (both in byte 135, as 0x81, when one byte of the block is left).
  XorByte(s, s.position / 8, 0x01);
  XorByte(s, kKeccakRateBytes - 1, 0x80);
  KeccakF1600(s.lanes);
  for (int i = 0; i < kKeccak256DigestBytes; ++i)
    out[i] = static_cast<unsigned char>(s.lanes[i / 8] >> (8 * (i % 8)));
  s.position = -1;
  return CRYPT_OK;
}

const ltc_hash_descriptor kSha3_256Descriptor = {
    "sha3_256", 21,        kKeccak256DigestBytes, 64,        {1, 3, 14, 3, 2, 53},
    6,          &DescInit, &DescProcess,          &DescDone, nullptr,
    nullptr,
};

}  // namespace qv
