#include "integrity/src/hashes/mixedhash/mixed.h"

// The one-shot SHA256_* calls keep their state in plain data, which the
// descriptor needs (a hash_state is copied and compared as bytes); OpenSSL
// 3 only marks them as old.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstddef>

#include "integrity/src/hashes/sha3/sha3_256.h"

namespace qv {

namespace {

// SHA-256 is libcrypto's, which uses the CPU's SHA instructions where it has
// them: several times LibTomCrypt's speed, so that the SHA-256 half no
// longer costs more than the Keccak half. Both parts are plain data inside
// the hash_state; nothing is allocated, so a state that is never finished
// leaks nothing, and a copy of a state goes on independently.
struct MixedState {
  SHA256_CTX sha256;
  Keccak256State keccak;
};
static_assert(sizeof(MixedState) <= sizeof(hash_state), "mixed state must fit in hash_state");

SHA256_CTX& Sha256Of(hash_state* md) {
  return reinterpret_cast<MixedState*>(md)->sha256;
}

Keccak256State& KeccakOf(hash_state* md) {
  return reinterpret_cast<MixedState*>(md)->keccak;
}

int MixedInit(hash_state* md) {
  if (md == nullptr) return CRYPT_INVALID_ARG;
  if (SHA256_Init(&Sha256Of(md)) != 1) return CRYPT_ERROR;
  return Keccak256Init(KeccakOf(md));
}

int MixedProcess(hash_state* md, const unsigned char* in, unsigned long count) {
  if (md == nullptr || (in == nullptr && count > 0)) return CRYPT_INVALID_ARG;
  // A finished state takes nothing, not even into its SHA-256 half.
  if (!Keccak256Absorbing(KeccakOf(md))) return CRYPT_ERROR;
  if (count == 0) return CRYPT_OK;
  int shaErr = MixedProcessSha256Half(md, in, count);
  int keccakErr = MixedProcessKeccakHalf(md, in, count);
  return shaErr != CRYPT_OK ? shaErr : keccakErr;
}

int MixedDone(hash_state* md, unsigned char* out) {
  if (md == nullptr || out == nullptr) return CRYPT_INVALID_ARG;
  // SHA-256 alone would happily produce a second, meaningless digest; the
  // Keccak half knows the state is finished, so a second done is refused
  // before anything is written.
  if (!Keccak256Absorbing(KeccakOf(md))) return CRYPT_ERROR;
  int shaErr = SHA256_Final(out, &Sha256Of(md)) == 1 ? CRYPT_OK : CRYPT_ERROR;
  int keccakErr = Keccak256Done(KeccakOf(md), out + 32);
  return shaErr != CRYPT_OK ? shaErr : keccakErr;
}

}  // namespace

int MixedProcessSha256Half(hash_state* md, const unsigned char* in, unsigned long count) {
  if (md == nullptr || (in == nullptr && count > 0)) return CRYPT_INVALID_ARG;
  return SHA256_Update(&Sha256Of(md), in, count) == 1 ? CRYPT_OK : CRYPT_ERROR;
}

int MixedProcessKeccakHalf(hash_state* md, const unsigned char* in, unsigned long count) {
  if (md == nullptr || (in == nullptr && count > 0)) return CRYPT_INVALID_ARG;
  return Keccak256Process(KeccakOf(md), in, count);
}

const ltc_hash_descriptor kMixedDescriptor = {
    .name = "mixed",
    .ID = 20,
    .hashsize = kMixedDigestBytes,
    .blocksize = 64,
    .OID = {1, 3, 14, 3, 2, 52},
    .OIDlen = 6,
    .init = &MixedInit,
    .process = &MixedProcess,
    .done = &MixedDone,
    .test = nullptr,
    .hmac_block = nullptr,
};

}  // namespace qv
