#include "integrity/src/hashes/mixedhash/mixed.h"

#include <cstddef>

#include "integrity/src/hashes/sha3/sha3_256.h"

namespace qv {

namespace {

// The SHA-256 part sits where LibTomCrypt's own SHA-256 keeps it (the start
// of hash_state), so sha256_desc works on the same hash_state unchanged; the
// Keccak part follows it. Nothing is allocated, so a state that is never
// finished leaks nothing.
struct MixedState {
  struct sha256_state sha256;
  Keccak256State keccak;
};
static_assert(sizeof(MixedState) <= sizeof(hash_state), "mixed state must fit in hash_state");
static_assert(offsetof(hash_state, sha256) == offsetof(MixedState, sha256));

Keccak256State& KeccakOf(hash_state* md) {
  return reinterpret_cast<MixedState*>(md)->keccak;
}

int MixedInit(hash_state* md) {
  if (md == nullptr) return CRYPT_INVALID_ARG;
  int err = sha256_desc.init(md);
  if (err != CRYPT_OK) return err;
  return Keccak256Init(KeccakOf(md));
}

int MixedProcess(hash_state* md, const unsigned char* in, unsigned long count) {
  if (md == nullptr || (in == nullptr && count > 0)) return CRYPT_INVALID_ARG;
  // A finished state takes nothing, not even into its SHA-256 half.
  if (!Keccak256Absorbing(KeccakOf(md))) return CRYPT_ERROR;
  // LibTomCrypt's SHA-256 refuses a null pointer even for no bytes.
  if (count == 0) return CRYPT_OK;
  int shaErr = sha256_desc.process(md, in, count);
  int keccakErr = Keccak256Process(KeccakOf(md), in, count);
  return shaErr != CRYPT_OK ? shaErr : keccakErr;
}

int MixedDone(hash_state* md, unsigned char* out) {
  if (md == nullptr || out == nullptr) return CRYPT_INVALID_ARG;
  // SHA-256 alone would happily produce a second, meaningless digest; the
  // Keccak half knows the state is finished, so a second done is refused
  // before anything is written.
  if (!Keccak256Absorbing(KeccakOf(md))) return CRYPT_ERROR;
  int shaErr = sha256_desc.done(md, out);
  int keccakErr = Keccak256Done(KeccakOf(md), out + 32);
  return shaErr != CRYPT_OK ? shaErr : keccakErr;
}

}  // namespace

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
