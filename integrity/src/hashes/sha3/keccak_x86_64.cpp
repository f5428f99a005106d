// Keccak-f[1600] engines for x86-64 CPUs that have BMI2 or AVX-512.
//
// Both follow the portable engine's plan (sha3_256.cpp): 25 lanes in local
// variables, rounds written out lane by lane, two rounds per loop turn
// alternating between the lane sets A and E, and the same lane names. Each
// function carries its own target attribute, so the rest of the program is
// compiled for any x86-64 and these run only where KeccakEnginesOfThisCpu
// found the instructions.
#include "integrity/src/hashes/sha3/keccak_engines.h"

#if QV_KECCAK_X86_64

#include "integrity/src/hashes/sha3/sha3_256.h"

#include <immintrin.h>

#include <cstring>

namespace qv {

namespace {

inline uint64_t LoadLane(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, 8);  // x86-64 is little-endian, as the lanes are
  return v;
}

// ---- BMI2 -----------------------------------------------------------------
//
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

#define QV_KECCAK_BMI2_24_ROUNDS()                                \
  for (int round = 0; round < 24; round += 2) {                   \
    QV_KECCAK_BMI2_ROUND(A, E, kKeccakRoundConstants[round]);     \
    QV_KECCAK_BMI2_ROUND(E, A, kKeccakRoundConstants[round + 1]); \
  }

// ---- AVX-512 --------------------------------------------------------------
//
// The lanes go into the 32 vector registers that AVX-512 gives, one lane
// in the low half of each 128-bit register, where the 16 general registers
// cannot hold a state and its parities without spilling. vpternlogq does
// any function of three inputs in one instruction: theta's
// A ^ C[x-1] ^ rol(C[x+1], 1) and chi's B[x] ^ (~B[x+1] & B[x+2]) are one
// each, a five-lane parity is two, and vprolq rotates into another
// register. The upper halves are never read into a result. 128-bit
// registers keep the CPU at its normal clock, which wider AVX-512 may not.

#define QV_XOR3(a, b, c) _mm_ternarylogic_epi64(a, b, c, 0x96)
#define QV_CHI(a, b, c) _mm_ternarylogic_epi64(a, b, c, 0xD2)
#define QV_ROL(v, n) _mm_rol_epi64(v, n)

// One round from lanes A into lanes E: C the column parities, R those
// rotated by one, then rho and pi into B row by row, chi, and iota.
#define QV_KECCAK_AVX512_ROUND(A, E, rc)                    \
  Ca = QV_XOR3(A##ba, A##ga, QV_XOR3(A##ka, A##ma, A##sa)); \
  Ce = QV_XOR3(A##be, A##ge, QV_XOR3(A##ke, A##me, A##se)); \
  Ci = QV_XOR3(A##bi, A##gi, QV_XOR3(A##ki, A##mi, A##si)); \
  Co = QV_XOR3(A##bo, A##go, QV_XOR3(A##ko, A##mo, A##so)); \
  Cu = QV_XOR3(A##bu, A##gu, QV_XOR3(A##ku, A##mu, A##su)); \
  Ra = QV_ROL(Ca, 1);                                       \
  Re = QV_ROL(Ce, 1);                                       \
  Ri = QV_ROL(Ci, 1);                                       \
  Ro = QV_ROL(Co, 1);                                       \
  Ru = QV_ROL(Cu, 1);                                       \
  Ba = QV_XOR3(A##ba, Cu, Re);                              \
  Be = QV_ROL(QV_XOR3(A##ge, Ca, Ri), 44);                  \
  Bi = QV_ROL(QV_XOR3(A##ki, Ce, Ro), 43);                  \
  Bo = QV_ROL(QV_XOR3(A##mo, Ci, Ru), 21);                  \
  Bu = QV_ROL(QV_XOR3(A##su, Co, Ra), 14);                  \
  E##ba = _mm_xor_si128(QV_CHI(Ba, Be, Bi), rc);            \
  E##be = QV_CHI(Be, Bi, Bo);                               \
  E##bi = QV_CHI(Bi, Bo, Bu);                               \
  E##bo = QV_CHI(Bo, Bu, Ba);                               \
  E##bu = QV_CHI(Bu, Ba, Be);                               \
  Ba = QV_ROL(QV_XOR3(A##bo, Ci, Ru), 28);                  \
  Be = QV_ROL(QV_XOR3(A##gu, Co, Ra), 20);                  \
  Bi = QV_ROL(QV_XOR3(A##ka, Cu, Re), 3);                   \
  Bo = QV_ROL(QV_XOR3(A##me, Ca, Ri), 45);                  \
  Bu = QV_ROL(QV_XOR3(A##si, Ce, Ro), 61);                  \
  E##ga = QV_CHI(Ba, Be, Bi);                               \
  E##ge = QV_CHI(Be, Bi, Bo);                               \
  E##gi = QV_CHI(Bi, Bo, Bu);                               \
  E##go = QV_CHI(Bo, Bu, Ba);                               \
  E##gu = QV_CHI(Bu, Ba, Be);                               \
  Ba = QV_ROL(QV_XOR3(A##be, Ca, Ri), 1);                   \
  Be = QV_ROL(QV_XOR3(A##gi, Ce, Ro), 6);                   \
  Bi = QV_ROL(QV_XOR3(A##ko, Ci, Ru), 25);                  \
  Bo = QV_ROL(QV_XOR3(A##mu, Co, Ra), 8);                   \
  Bu = QV_ROL(QV_XOR3(A##sa, Cu, Re), 18);                  \
  E##ka = QV_CHI(Ba, Be, Bi);                               \
  E##ke = QV_CHI(Be, Bi, Bo);                               \
  E##ki = QV_CHI(Bi, Bo, Bu);                               \
  E##ko = QV_CHI(Bo, Bu, Ba);                               \
  E##ku = QV_CHI(Bu, Ba, Be);                               \
  Ba = QV_ROL(QV_XOR3(A##bu, Co, Ra), 27);                  \
  Be = QV_ROL(QV_XOR3(A##ga, Cu, Re), 36);                  \
  Bi = QV_ROL(QV_XOR3(A##ke, Ca, Ri), 10);                  \
  Bo = QV_ROL(QV_XOR3(A##mi, Ce, Ro), 15);                  \
  Bu = QV_ROL(QV_XOR3(A##so, Ci, Ru), 56);                  \
  E##ma = QV_CHI(Ba, Be, Bi);                               \
  E##me = QV_CHI(Be, Bi, Bo);                               \
  E##mi = QV_CHI(Bi, Bo, Bu);                               \
  E##mo = QV_CHI(Bo, Bu, Ba);                               \
  E##mu = QV_CHI(Bu, Ba, Be);                               \
  Ba = QV_ROL(QV_XOR3(A##bi, Ce, Ro), 62);                  \
  Be = QV_ROL(QV_XOR3(A##go, Ci, Ru), 55);                  \
  Bi = QV_ROL(QV_XOR3(A##ku, Co, Ra), 39);                  \
  Bo = QV_ROL(QV_XOR3(A##ma, Cu, Re), 41);                  \
  Bu = QV_ROL(QV_XOR3(A##se, Ca, Ri), 2);                   \
  E##sa = QV_CHI(Ba, Be, Bi);                               \
  E##se = QV_CHI(Be, Bi, Bo);                               \
  E##si = QV_CHI(Bi, Bo, Bu);                               \
  E##so = QV_CHI(Bo, Bu, Ba);                               \
  E##su = QV_CHI(Bu, Ba, Be);

#define QV_KECCAK_AVX512_LANES(X)                                                             \
  __m128i X##ba, X##be, X##bi, X##bo, X##bu, X##ga, X##ge, X##gi, X##go, X##gu, X##ka, X##ke, \
      X##ki, X##ko, X##ku, X##ma, X##me, X##mi, X##mo, X##mu, X##sa, X##se, X##si, X##so, X##su

#define QV_KECCAK_AVX512_TEMPS() __m128i Ca, Ce, Ci, Co, Cu, Ra, Re, Ri, Ro, Ru, Ba, Be, Bi, Bo, Bu

// One 64-bit lane into the low half of a register (upper half zero), and
// back; never more than the lane's 8 bytes are read or written.
#define QV_LANE_IN(p) _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))
#define QV_LANE_OUT(p, v) _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v)

#define QV_KECCAK_AVX512_LOAD(s)                                                \
  Aba = QV_LANE_IN(s + 0), Abe = QV_LANE_IN(s + 1), Abi = QV_LANE_IN(s + 2),    \
  Abo = QV_LANE_IN(s + 3), Abu = QV_LANE_IN(s + 4), Aga = QV_LANE_IN(s + 5),    \
  Age = QV_LANE_IN(s + 6), Agi = QV_LANE_IN(s + 7), Ago = QV_LANE_IN(s + 8),    \
  Agu = QV_LANE_IN(s + 9), Aka = QV_LANE_IN(s + 10), Ake = QV_LANE_IN(s + 11),  \
  Aki = QV_LANE_IN(s + 12), Ako = QV_LANE_IN(s + 13), Aku = QV_LANE_IN(s + 14), \
  Ama = QV_LANE_IN(s + 15), Ame = QV_LANE_IN(s + 16), Ami = QV_LANE_IN(s + 17), \
  Amo = QV_LANE_IN(s + 18), Amu = QV_LANE_IN(s + 19), Asa = QV_LANE_IN(s + 20), \
  Ase = QV_LANE_IN(s + 21), Asi = QV_LANE_IN(s + 22), Aso = QV_LANE_IN(s + 23), \
  Asu = QV_LANE_IN(s + 24)

#define QV_KECCAK_AVX512_STORE(s)                                                   \
  QV_LANE_OUT(s + 0, Aba), QV_LANE_OUT(s + 1, Abe), QV_LANE_OUT(s + 2, Abi),        \
      QV_LANE_OUT(s + 3, Abo), QV_LANE_OUT(s + 4, Abu), QV_LANE_OUT(s + 5, Aga),    \
      QV_LANE_OUT(s + 6, Age), QV_LANE_OUT(s + 7, Agi), QV_LANE_OUT(s + 8, Ago),    \
      QV_LANE_OUT(s + 9, Agu), QV_LANE_OUT(s + 10, Aka), QV_LANE_OUT(s + 11, Ake),  \
      QV_LANE_OUT(s + 12, Aki), QV_LANE_OUT(s + 13, Ako), QV_LANE_OUT(s + 14, Aku), \
      QV_LANE_OUT(s + 15, Ama), QV_LANE_OUT(s + 16, Ame), QV_LANE_OUT(s + 17, Ami), \
      QV_LANE_OUT(s + 18, Amo), QV_LANE_OUT(s + 19, Amu), QV_LANE_OUT(s + 20, Asa), \
      QV_LANE_OUT(s + 21, Ase), QV_LANE_OUT(s + 22, Asi), QV_LANE_OUT(s + 23, Aso), \
      QV_LANE_OUT(s + 24, Asu)

#define QV_KECCAK_AVX512_24_ROUNDS()                                             \
  for (int round = 0; round < 24; round += 2) {                                  \
    QV_KECCAK_AVX512_ROUND(A, E, QV_LANE_IN(&kKeccakRoundConstants[round]));     \
    QV_KECCAK_AVX512_ROUND(E, A, QV_LANE_IN(&kKeccakRoundConstants[round + 1])); \
  }

}  // namespace

// ---- the engines ----------------------------------------------------------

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

__attribute__((target("avx512f,avx512vl"))) void KeccakF1600Avx512(uint64_t lanes[25]) {
  QV_KECCAK_AVX512_LANES(A);
  QV_KECCAK_AVX512_LANES(E);
  QV_KECCAK_AVX512_TEMPS();
  QV_KECCAK_AVX512_LOAD(lanes);
  QV_KECCAK_AVX512_24_ROUNDS();
  QV_KECCAK_AVX512_STORE(lanes);
}

__attribute__((target("avx512f,avx512vl"))) void AbsorbBlocksAvx512(uint64_t lanes[25],
                                                                    const unsigned char* in,
                                                                    size_t blocks) {
  QV_KECCAK_AVX512_LANES(A);
  QV_KECCAK_AVX512_LANES(E);
  QV_KECCAK_AVX512_TEMPS();
  QV_KECCAK_AVX512_LOAD(lanes);
  for (; blocks > 0; --blocks, in += kKeccakRateBytes) {
    Aba = _mm_xor_si128(Aba, QV_LANE_IN(in + 0)), Abe = _mm_xor_si128(Abe, QV_LANE_IN(in + 8));
    Abi = _mm_xor_si128(Abi, QV_LANE_IN(in + 16)), Abo = _mm_xor_si128(Abo, QV_LANE_IN(in + 24));
    Abu = _mm_xor_si128(Abu, QV_LANE_IN(in + 32)), Aga = _mm_xor_si128(Aga, QV_LANE_IN(in + 40));
    Age = _mm_xor_si128(Age, QV_LANE_IN(in + 48)), Agi = _mm_xor_si128(Agi, QV_LANE_IN(in + 56));
    Ago = _mm_xor_si128(Ago, QV_LANE_IN(in + 64)), Agu = _mm_xor_si128(Agu, QV_LANE_IN(in + 72));
    Aka = _mm_xor_si128(Aka, QV_LANE_IN(in + 80)), Ake = _mm_xor_si128(Ake, QV_LANE_IN(in + 88));
    Aki = _mm_xor_si128(Aki, QV_LANE_IN(in + 96)), Ako = _mm_xor_si128(Ako, QV_LANE_IN(in + 104));
    Aku = _mm_xor_si128(Aku, QV_LANE_IN(in + 112)), Ama = _mm_xor_si128(Ama, QV_LANE_IN(in + 120));
    Ame = _mm_xor_si128(Ame, QV_LANE_IN(in + 128));
    QV_KECCAK_AVX512_24_ROUNDS();
  }
  QV_KECCAK_AVX512_STORE(lanes);
}

}  // namespace qv

#endif  // QV_KECCAK_X86_64
