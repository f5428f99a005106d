#include "integrity/src/hashes/sha3/sha3_256.h"

#include <atomic>
#include <cstring>

#include "integrity/src/hashes/sha3/keccak_engines.h"

namespace qv {

static_assert(sizeof(Keccak256State) <= sizeof(hash_state), "Keccak state must fit in hash_state");
static_assert(alignof(Keccak256State) <= alignof(hash_state));

namespace {

// ---- Keccak-f[1600], portable ---------------------------------------------
//
// Every archive byte goes through this permutation, so even the engine that
// any CPU runs is written for speed: the 25 lanes live in local variables
// (registers, as far as the machine has them), each round is written out
// lane by lane, and two rounds
// per loop turn alternate between the lane sets A and E so that no lane is
// copied. Lane names follow the Keccak team's convention: row b g k m s
// (y = 0..4), column a e i o u (x = 0..4); "Aki" is lane x=2, y=2.
//
// Lane complementing: lanes 1, 2, 8, 12, 17 and 20 are kept inverted while
// the rounds run. With that pattern chi, B[x] ^ (~B[x+1] & B[x+2]), can be
// computed with AND and OR on the stored values and only one NOT per row
// instead of five; theta, rho, pi and iota are indifferent to it, and input
// words are XORed in the same way into an inverted lane. The pattern is
// applied when lanes are loaded and undone when they are stored.

inline uint64_t Rol(uint64_t v, int n) {
  return (v << n) | (v >> (64 - n));
}

// One round from lanes A into lanes E: theta (column parities C, their
// mix D), rho and pi while gathering each output row into B, chi with the
// complemented pattern (Bnot holds the row's one inverted value), and iota.
#define QV_KECCAK_ROUND(A, E, rc)             \
  Ca = A##ba ^ A##ga ^ A##ka ^ A##ma ^ A##sa; \
  Ce = A##be ^ A##ge ^ A##ke ^ A##me ^ A##se; \
  Ci = A##bi ^ A##gi ^ A##ki ^ A##mi ^ A##si; \
  Co = A##bo ^ A##go ^ A##ko ^ A##mo ^ A##so; \
  Cu = A##bu ^ A##gu ^ A##ku ^ A##mu ^ A##su; \
  Da = Cu ^ Rol(Ce, 1);                       \
  De = Ca ^ Rol(Ci, 1);                       \
  Di = Ce ^ Rol(Co, 1);                       \
  Do = Ci ^ Rol(Cu, 1);                       \
  Du = Co ^ Rol(Ca, 1);                       \
  Ba = A##ba ^ Da;                            \
  Be = Rol(A##ge ^ De, 44);                   \
  Bi = Rol(A##ki ^ Di, 43);                   \
  Bo = Rol(A##mo ^ Do, 21);                   \
  Bu = Rol(A##su ^ Du, 14);                   \
  Bnot = ~Bi;                                 \
  E##ba = Ba ^ (Be | Bi) ^ (rc);              \
  E##be = Be ^ (Bnot | Bo);                   \
  E##bi = Bi ^ (Bo & Bu);                     \
  E##bo = Bo ^ (Bu | Ba);                     \
  E##bu = Bu ^ (Ba & Be);                     \
  Ba = Rol(A##bo ^ Do, 28);                   \
  Be = Rol(A##gu ^ Du, 20);                   \
  Bi = Rol(A##ka ^ Da, 3);                    \
  Bo = Rol(A##me ^ De, 45);                   \
  Bu = Rol(A##si ^ Di, 61);                   \
  Bnot = ~Bu;                                 \
  E##ga = Ba ^ (Be | Bi);                     \
  E##ge = Be ^ (Bi & Bo);                     \
  E##gi = Bi ^ (Bo | Bnot);                   \
  E##go = Bo ^ (Bu | Ba);                     \
  E##gu = Bu ^ (Ba & Be);                     \
  Ba = Rol(A##be ^ De, 1);                    \
  Be = Rol(A##gi ^ Di, 6);                    \
  Bi = Rol(A##ko ^ Do, 25);                   \
  Bo = Rol(A##mu ^ Du, 8);                    \
  Bu = Rol(A##sa ^ Da, 18);                   \
  Bnot = ~Bo;                                 \
  E##ka = Ba ^ (Be | Bi);                     \
  E##ke = Be ^ (Bi & Bo);                     \
  E##ki = Bi ^ (Bnot & Bu);                   \
  E##ko = Bnot ^ (Bu | Ba);                   \
  E##ku = Bu ^ (Ba & Be);                     \
  Ba = Rol(A##bu ^ Du, 27);                   \
  Be = Rol(A##ga ^ Da, 36);                   \
  Bi = Rol(A##ke ^ De, 10);                   \
  Bo = Rol(A##mi ^ Di, 15);                   \
  Bu = Rol(A##so ^ Do, 56);                   \
  Bnot = ~Bo;                                 \
  E##ma = Ba ^ (Be & Bi);                     \
  E##me = Be ^ (Bi | Bo);                     \
  E##mi = Bi ^ (Bnot | Bu);                   \
  E##mo = Bnot ^ (Bu & Ba);                   \
  E##mu = Bu ^ (Ba | Be);                     \
  Ba = Rol(A##bi ^ Di, 62);                   \
  Be = Rol(A##go ^ Do, 55);                   \
  Bi = Rol(A##ku ^ Du, 39);                   \
  Bo = Rol(A##ma ^ Da, 41);                   \
  Bu = Rol(A##se ^ De, 2);                    \
  Bnot = ~Be;                                 \
  E##sa = Ba ^ (Bnot & Bi);                   \
  E##se = Bnot ^ (Bi | Bo);                   \
  E##si = Bi ^ (Bo & Bu);                     \
  E##so = Bo ^ (Bu | Ba);                     \
  E##su = Bu ^ (Ba & Be);

#define QV_KECCAK_LANES(X)                                                                     \
  uint64_t X##ba, X##be, X##bi, X##bo, X##bu, X##ga, X##ge, X##gi, X##go, X##gu, X##ka, X##ke, \
      X##ki, X##ko, X##ku, X##ma, X##me, X##mi, X##mo, X##mu, X##sa, X##se, X##si, X##so, X##su

#define QV_KECCAK_LOAD(s)                                                                      \
  Aba = s[0], Abe = ~s[1], Abi = ~s[2], Abo = s[3], Abu = s[4], Aga = s[5], Age = s[6],        \
  Agi = s[7], Ago = ~s[8], Agu = s[9], Aka = s[10], Ake = s[11], Aki = ~s[12], Ako = s[13],    \
  Aku = s[14], Ama = s[15], Ame = s[16], Ami = ~s[17], Amo = s[18], Amu = s[19], Asa = ~s[20], \
  Ase = s[21], Asi = s[22], Aso = s[23], Asu = s[24]

#define QV_KECCAK_STORE(s)                                                                     \
  s[0] = Aba, s[1] = ~Abe, s[2] = ~Abi, s[3] = Abo, s[4] = Abu, s[5] = Aga, s[6] = Age,        \
  s[7] = Agi, s[8] = ~Ago, s[9] = Agu, s[10] = Aka, s[11] = Ake, s[12] = ~Aki, s[13] = Ako,    \
  s[14] = Aku, s[15] = Ama, s[16] = Ame, s[17] = ~Ami, s[18] = Amo, s[19] = Amu, s[20] = ~Asa, \
  s[21] = Ase, s[22] = Asi, s[23] = Aso, s[24] = Asu

#define QV_KECCAK_24_ROUNDS()                                \
  for (int round = 0; round < 24; round += 2) {              \
    QV_KECCAK_ROUND(A, E, kKeccakRoundConstants[round]);     \
    QV_KECCAK_ROUND(E, A, kKeccakRoundConstants[round + 1]); \
  }

inline uint64_t LoadLittleEndian64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// XORs `blocks` whole 136-byte blocks into the state, each as 17 words into
// lanes 0 to 16 followed by the permutation. The state stays in registers
// from one block to the next.
void AbsorbBlocksPortable(uint64_t* s, const unsigned char* in, size_t blocks) {
  QV_KECCAK_LANES(A);
  QV_KECCAK_LANES(E);
  uint64_t Ca, Ce, Ci, Co, Cu, Da, De, Di, Do, Du, Ba, Be, Bi, Bo, Bu, Bnot;
  QV_KECCAK_LOAD(s);
  for (; blocks > 0; --blocks, in += kKeccakRateBytes) {
    Aba ^= LoadLittleEndian64(in + 0), Abe ^= LoadLittleEndian64(in + 8),
        Abi ^= LoadLittleEndian64(in + 16);
    Abo ^= LoadLittleEndian64(in + 24), Abu ^= LoadLittleEndian64(in + 32),
        Aga ^= LoadLittleEndian64(in + 40);
    Age ^= LoadLittleEndian64(in + 48), Agi ^= LoadLittleEndian64(in + 56),
        Ago ^= LoadLittleEndian64(in + 64);
    Agu ^= LoadLittleEndian64(in + 72), Aka ^= LoadLittleEndian64(in + 80),
        Ake ^= LoadLittleEndian64(in + 88);
    Aki ^= LoadLittleEndian64(in + 96), Ako ^= LoadLittleEndian64(in + 104),
        Aku ^= LoadLittleEndian64(in + 112);
    Ama ^= LoadLittleEndian64(in + 120), Ame ^= LoadLittleEndian64(in + 128);
    QV_KECCAK_24_ROUNDS();
  }
  QV_KECCAK_STORE(s);
}

void KeccakF1600Portable(uint64_t lanes[25]) {
  QV_KECCAK_LANES(A);
  QV_KECCAK_LANES(E);
  uint64_t Ca, Ce, Ci, Co, Cu, Da, De, Di, Do, Du, Ba, Be, Bi, Bo, Bu, Bnot;
  QV_KECCAK_LOAD(lanes);
  QV_KECCAK_24_ROUNDS();
  QV_KECCAK_STORE(lanes);
}

// ---- choosing the engine --------------------------------------------------

struct EngineList {
  KeccakEngine engines[3];
  size_t count;
};

const EngineList& Engines() {
  static const EngineList list = [] {
    EngineList found{};
    found.engines[found.count++] = {"portable", &KeccakF1600Portable, &AbsorbBlocksPortable};
#if QV_KECCAK_X86_64
    __builtin_cpu_init();
    if (__builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"))
      found.engines[found.count++] = {"bmi2", &KeccakF1600Bmi2, &AbsorbBlocksBmi2};
    // The check includes the operating system's saving of the AVX-512
    // registers, without which the instructions fault.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
      found.engines[found.count++] = {"avx512", &KeccakF1600Avx512, &AbsorbBlocksAvx512};
#endif
    return found;
  }();
  return list;
}

// The engine every hash uses; null until the first hash or UseKeccakEngine.
std::atomic<const KeccakEngine*> gEngineInUse{nullptr};

// ---- the sponge -----------------------------------------------------------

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

std::span<const KeccakEngine> KeccakEnginesOfThisCpu() {
  const EngineList& list = Engines();
  return {list.engines, list.count};
}

const KeccakEngine& KeccakEngineInUse() {
  const KeccakEngine* engine = gEngineInUse.load(std::memory_order_relaxed);
  if (engine == nullptr) {
    // Every thread that gets here finds the same engine, so a race only
    // stores the same pointer twice.
    engine = &KeccakEnginesOfThisCpu().back();
    gEngineInUse.store(engine, std::memory_order_relaxed);
  }
  return *engine;
}

void UseKeccakEngine(const KeccakEngine& engine) {
  gEngineInUse.store(&engine, std::memory_order_relaxed);
}

void KeccakF1600(uint64_t lanes[25]) {
  KeccakEngineInUse().permute(lanes);
}

int Keccak256Init(Keccak256State& s) {
  memset(s.lanes, 0, sizeof s.lanes);
  s.position = 0;
  return CRYPT_OK;
}

bool Keccak256Absorbing(const Keccak256State& s) {
  // Anything else is a finished state (-1) or one that was never started;
  // neither may be written through its position.
  return s.position >= 0 && s.position < kKeccakRateBytes * 8 && s.position % 8 == 0;
}

int Keccak256Process(Keccak256State& s, const unsigned char* in, unsigned long count) {
  if (!Keccak256Absorbing(s)) return CRYPT_ERROR;
  const KeccakEngine& engine = KeccakEngineInUse();
  int index = s.position / 8;
  // Finish a block begun by an earlier call, byte by byte.
  if (index != 0) {
    while (count > 0 && index < kKeccakRateBytes) {
      XorByte(s, index++, *in++);
      --count;
    }
    if (index == kKeccakRateBytes) {
      engine.permute(s.lanes);
      index = 0;
    }
  }
  // Whole blocks as 17 words each: the bulk of every archive goes this way.
  if (count >= static_cast<unsigned long>(kKeccakRateBytes)) {
    size_t blocks = count / kKeccakRateBytes;
    engine.absorb(s.lanes, in, blocks);
    in += blocks * kKeccakRateBytes;
    count -= blocks * kKeccakRateBytes;
  }
  while (count > 0) {
    XorByte(s, index++, *in++);
    --count;
  }
  s.position = index * 8;
  return CRYPT_OK;
}

int Keccak256Done(Keccak256State& s, unsigned char* out) {
  if (!Keccak256Absorbing(s)) return CRYPT_ERROR;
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
    .name = "sha3_256",
    .ID = 21,
    .hashsize = kKeccak256DigestBytes,
    .blocksize = 64,
    .OID = {1, 3, 14, 3, 2, 53},
    .OIDlen = 6,
    .init = &DescInit,
    .process = &DescProcess,
    .done = &DescDone,
    .test = nullptr,
    .hmac_block = nullptr,
};

}  // namespace qv
