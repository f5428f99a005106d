// Keccak-f[1600] for x86-64 CPUs with AVX-512F and AVX-512VL.
//
// It follows the portable engine's plan (sha3_256.cpp): 25 lanes in local
// variables, rounds written out lane by lane, alternating between the lane
// sets A and E, and the same lane names. The functions carry their own
// target attribute, so the rest of the program is compiled for any x86-64
// and these run only where KeccakEnginesOfThisCpu found the instructions.
#include "integrity/src/hashes/sha3/keccak_engines.h"

#if QV_KECCAK_X86_64

#include <immintrin.h>

#include "integrity/src/hashes/sha3/sha3_256.h"

namespace qv {

namespace {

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

// Four rounds per loop turn: with the scheduling that integrity/CMakeLists.txt
// asks for in this file, 3 to 4 % faster than two.
#define QV_KECCAK_AVX512_24_ROUNDS()                                             \
  for (int round = 0; round < 24; round += 4) {                                  \
    QV_KECCAK_AVX512_ROUND(A, E, QV_LANE_IN(&kKeccakRoundConstants[round]));     \
    QV_KECCAK_AVX512_ROUND(E, A, QV_LANE_IN(&kKeccakRoundConstants[round + 1])); \
    QV_KECCAK_AVX512_ROUND(A, E, QV_LANE_IN(&kKeccakRoundConstants[round + 2])); \
    QV_KECCAK_AVX512_ROUND(E, A, QV_LANE_IN(&kKeccakRoundConstants[round + 3])); \
  }

}  // namespace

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
