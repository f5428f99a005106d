// What the Keccak-f[1600] engines share, and the engines that need
// instructions only some CPUs have. Private to sha3/: the sponge picks the
// engine (KeccakEnginesOfThisCpu), nothing else calls these directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// Iota's constant of each of the 24 rounds.
inline constexpr uint64_t kKeccakRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

#if defined(__x86_64__) && defined(__GNUC__)
#define QV_KECCAK_X86_64 1

// BMI1 and BMI2 (andn, rorx): may run only where the CPU has both.
void KeccakF1600Bmi2(uint64_t lanes[25]);
void AbsorbBlocksBmi2(uint64_t lanes[25], const unsigned char* in, size_t blocks);

// AVX-512F and AVX-512VL on 128-bit registers: may run only where the CPU
// and the operating system support both.
void KeccakF1600Avx512(uint64_t lanes[25]);
void AbsorbBlocksAvx512(uint64_t lanes[25], const unsigned char* in, size_t blocks);

#else
#define QV_KECCAK_X86_64 0
#endif

}  // namespace qv
