// Keccak-f[1600] for x86-64 CPUs with BMI1 and BMI2.
//
// It follows the portable engine's plan (sha3_256.cpp): 25 lanes in local
// variables, rounds written out lane by lane, alternating between the lane
// sets A and E, and the same lane names. The
// functions carry their own target attribute, so the rest of the program is
// compiled for any x86-64 and these run only where KeccakEnginesOfThisCpu
// found the instructions.
#include "integrity/src/hashes/sha3/keccak_engines.h"

#if QV_KECCAK_X86_64

#include <cstring>

#include "integrity/src/hashes/sha3/sha3_256.h"

namespace qv {

namespace {

inline uint64_t LoadLane(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, 8);  // x86-64 is little-endian, as the lanes are
  return v;
}

// With andn, chi's B[x] ^ (~B[x+1] & B[x+2]) is two instructions per lane,
// so the lanes are kept as they are, with no complemented pattern and none
// of its NOTs; rorx rotates into another register, which saves the copy
// that rol needs before it overwrites its operand.

inline uint64_t Rol(uint64_t v, int n) {
  return (v << n) | (v >> (64 - n));
}

// One round from lanes A into lanes E: theta (column parities C, their mix
// D), rho and pi while gathering each output row into B, chi, and iota.
#define QV_KECCAK_BMI2_ROUND(A, E, rc)        \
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
  E##ba = Ba ^ (~Be & Bi) ^ (rc);             \
  E##be = Be ^ (~Bi & Bo);                    \
  E##bi = Bi ^ (~Bo & Bu);                    \
  E##bo = Bo ^ (~Bu & Ba);                    \
  E##bu = Bu ^ (~Ba & Be);                    \
  Ba = Rol(A##bo ^ Do, 28);                   \
  Be = Rol(A##gu ^ Du, 20);                   \
  Bi = Rol(A##ka ^ Da, 3);                    \
  Bo = Rol(A##me ^ De, 45);                   \
  Bu = Rol(A##si ^ Di, 61);                   \
  E##ga = Ba ^ (~Be & Bi);                    \
  E##ge = Be ^ (~Bi & Bo);                    \
  E##gi = Bi ^ (~Bo & Bu);                    \
  E##go = Bo ^ (~Bu & Ba);                    \
  E##gu = Bu ^ (~Ba & Be);                    \
  Ba = Rol(A##be ^ De, 1);                    \
  Be = Rol(A##gi ^ Di, 6);                    \
  Bi = Rol(A##ko ^ Do, 25);                   \
  Bo = Rol(A##mu ^ Du, 8);                    \
  Bu = Rol(A##sa ^ Da, 18);                   \
  E##ka = Ba ^ (~Be & Bi);                    \
  E##ke = Be ^ (~Bi & Bo);                    \
  E##ki = Bi ^ (~Bo & Bu);                    \
  E##ko = Bo ^ (~Bu & Ba);                    \
  E##ku = Bu ^ (~Ba & Be);                    \
  Ba = Rol(A##bu ^ Du, 27);                   \
  Be = Rol(A##ga ^ Da, 36);                   \
  Bi = Rol(A##ke ^ De, 10);                   \
  Bo = Rol(A##mi ^ Di, 15);                   \
  Bu = Rol(A##so ^ Do, 56);                   \
  E##ma = Ba ^ (~Be & Bi);                    \
  E##me = Be ^ (~Bi & Bo);                    \
  E##mi = Bi ^ (~Bo & Bu);                    \
  E##mo = Bo ^ (~Bu & Ba);                    \
  E##mu = Bu ^ (~Ba & Be);                    \
  Ba = Rol(A##bi ^ Di, 62);                   \
  Be = Rol(A##go ^ Do, 55);                   \
  Bi = Rol(A##ku ^ Du, 39);                   \
  Bo = Rol(A##ma ^ Da, 41);                   \
  Bu = Rol(A##se ^ De, 2);                    \
  E##sa = Ba ^ (~Be & Bi);                    \
  E##se = Be ^ (~Bi & Bo);                    \
  E##si = Bi ^ (~Bo & Bu);                    \
  E##so = Bo ^ (~Bu & Ba);                    \
  E##su = Bu ^ (~Ba & Be);

#define QV_KECCAK_BMI2_LANES(X)                                                                \
  uint64_t X##ba, X##be, X##bi, X##bo, X##bu, X##ga, X##ge, X##gi, X##go, X##gu, X##ka, X##ke, \
      X##ki, X##ko, X##ku, X##ma, X##me, X##mi, X##mo, X##mu, X##sa, X##se, X##si, X##so, X##su

#define QV_KECCAK_BMI2_TEMPS() uint64_t Ca, Ce, Ci, Co, Cu, Da, De, Di, Do, Du, Ba, Be, Bi, Bo, Bu

#define QV_KECCAK_BMI2_LOAD(s)                                                                    \
  Aba = s[0], Abe = s[1], Abi = s[2], Abo = s[3], Abu = s[4], Aga = s[5], Age = s[6], Agi = s[7], \
  Ago = s[8], Agu = s[9], Aka = s[10], Ake = s[11], Aki = s[12], Ako = s[13], Aku = s[14],        \
  Ama = s[15], Ame = s[16], Ami = s[17], Amo = s[18], Amu = s[19], Asa = s[20], Ase = s[21],      \
  Asi = s[22], Aso = s[23], Asu = s[24]

#define QV_KECCAK_BMI2_STORE(s)                                                                   \
  s[0] = Aba, s[1] = Abe, s[2] = Abi, s[3] = Abo, s[4] = Abu, s[5] = Aga, s[6] = Age, s[7] = Agi, \
  s[8] = Ago, s[9] = Agu, s[10] = Aka, s[11] = Ake, s[12] = Aki, s[13] = Ako, s[14] = Aku,        \
  s[15] = Ama, s[16] = Ame, s[17] = Ami, s[18] = Amo, s[19] = Amu, s[20] = Asa, s[21] = Ase,      \
  s[22] = Asi, s[23] = Aso, s[24] = Asu

// Six rounds per loop turn: 3 % faster than two, and no faster with more.
#define QV_KECCAK_BMI2_24_ROUNDS()                                \
  for (int round = 0; round < 24; round += 6) {                   \
    QV_KECCAK_BMI2_ROUND(A, E, kKeccakRoundConstants[round]);     \
    QV_KECCAK_BMI2_ROUND(E, A, kKeccakRoundConstants[round + 1]); \
    QV_KECCAK_BMI2_ROUND(A, E, kKeccakRoundConstants[round + 2]); \
    QV_KECCAK_BMI2_ROUND(E, A, kKeccakRoundConstants[round + 3]); \
    QV_KECCAK_BMI2_ROUND(A, E, kKeccakRoundConstants[round + 4]); \
    QV_KECCAK_BMI2_ROUND(E, A, kKeccakRoundConstants[round + 5]); \
  }

}  // namespace

__attribute__((target("bmi,bmi2"))) void KeccakF1600Bmi2(uint64_t lanes[25]) {
  QV_KECCAK_BMI2_LANES(A);
  QV_KECCAK_BMI2_LANES(E);
  QV_KECCAK_BMI2_TEMPS();
  QV_KECCAK_BMI2_LOAD(lanes);
  QV_KECCAK_BMI2_24_ROUNDS();
  QV_KECCAK_BMI2_STORE(lanes);
}

__attribute__((target("bmi,bmi2"))) void AbsorbBlocksBmi2(uint64_t lanes[25],
                                                          const unsigned char* in, size_t blocks) {
  QV_KECCAK_BMI2_LANES(A);
  QV_KECCAK_BMI2_LANES(E);
  QV_KECCAK_BMI2_TEMPS();
  QV_KECCAK_BMI2_LOAD(lanes);
  for (; blocks > 0; --blocks, in += kKeccakRateBytes) {
    Aba ^= LoadLane(in + 0), Abe ^= LoadLane(in + 8), Abi ^= LoadLane(in + 16);
    Abo ^= LoadLane(in + 24), Abu ^= LoadLane(in + 32), Aga ^= LoadLane(in + 40);
    Age ^= LoadLane(in + 48), Agi ^= LoadLane(in + 56), Ago ^= LoadLane(in + 64);
    Agu ^= LoadLane(in + 72), Aka ^= LoadLane(in + 80), Ake ^= LoadLane(in + 88);
    Aki ^= LoadLane(in + 96), Ako ^= LoadLane(in + 104), Aku ^= LoadLane(in + 112);
    Ama ^= LoadLane(in + 120), Ame ^= LoadLane(in + 128);
    QV_KECCAK_BMI2_24_ROUNDS();
  }
  QV_KECCAK_BMI2_STORE(lanes);
}

}  // namespace qv

#endif  // QV_KECCAK_X86_64
