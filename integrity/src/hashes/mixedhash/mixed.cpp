#include "integrity/src/hashes/mixedhash/mixed.h"

// The one-shot SHA256_* calls keep their state in plain data, which the
// descriptor needs (a hash_state is copied and compared as bytes); OpenSSL
// 3 only marks them as old. Only the state's type is taken from the header:
// the functions are looked up when the first hash starts.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <dlfcn.h>
#include <openssl/sha.h>

#include <cstddef>

#include "integrity/src/hashes/sha3/sha3_256.h"

namespace qv {

namespace {

// SHA-256 is libcrypto's where it can be loaded: it uses the CPU's SHA
// instructions, several times LibTomCrypt's speed, so that the SHA-256 half
// no longer costs more than the Keccak half. It is loaded when the first
// hash starts, so that a run that hashes nothing (a "just run" start) does
// not pay for loading it; without it LibTomCrypt's SHA-256 does the work,
// with the same digests. The choice is made once for the process.
constexpr const char* kCryptoLibrary = "libcrypto.so.3";

struct LibCryptoSha256 {
  int (*init)(SHA256_CTX*);
  int (*update)(SHA256_CTX*, const void*, size_t);
  int (*final)(unsigned char*, SHA256_CTX*);
};

// The loaded functions, or nullptr for LibTomCrypt's. Never unloaded.
const LibCryptoSha256* LibCrypto() {
  static const LibCryptoSha256* api = []() -> const LibCryptoSha256* {
    void* library = dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static LibCryptoSha256 found{
        reinterpret_cast<int (*)(SHA256_CTX*)>(dlsym(library, "SHA256_Init")),
        reinterpret_cast<int (*)(SHA256_CTX*, const void*, size_t)>(
            dlsym(library, "SHA256_Update")),
        reinterpret_cast<int (*)(unsigned char*, SHA256_CTX*)>(dlsym(library, "SHA256_Final"))};
    if (!found.init || !found.update || !found.final) return nullptr;
    return &found;
  }();
  return api;
}

// Both parts are plain data inside the hash_state; nothing is allocated, so
// a state that is never finished leaks nothing, and a copy of a state goes
// on independently. LibTomCrypt's SHA-256 part sits where sha256_desc keeps
// it (the start of hash_state), so sha256_desc works on it unchanged.
struct MixedState {
  union {
    SHA256_CTX libcrypto;
    struct sha256_state tomcrypt;
  } sha256;
  Keccak256State keccak;
};
static_assert(sizeof(MixedState) <= sizeof(hash_state), "mixed state must fit in hash_state");
static_assert(offsetof(hash_state, sha256) == offsetof(MixedState, sha256));

SHA256_CTX& Sha256Of(hash_state* md) {
  return reinterpret_cast<MixedState*>(md)->sha256.libcrypto;
}

Keccak256State& KeccakOf(hash_state* md) {
  return reinterpret_cast<MixedState*>(md)->keccak;
}

int MixedInit(hash_state* md) {
  if (md == nullptr) return CRYPT_INVALID_ARG;
  const LibCryptoSha256* crypto = LibCrypto();
  if (crypto) {
    if (crypto->init(&Sha256Of(md)) != 1) return CRYPT_ERROR;
  } else {
    int err = sha256_desc.init(md);
    if (err != CRYPT_OK) return err;
  }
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
  const LibCryptoSha256* crypto = LibCrypto();
  int shaErr = crypto ? (crypto->final(out, &Sha256Of(md)) == 1 ? CRYPT_OK : CRYPT_ERROR)
                      : sha256_desc.done(md, out);
  int keccakErr = Keccak256Done(KeccakOf(md), out + 32);
  return shaErr != CRYPT_OK ? shaErr : keccakErr;
}

}  // namespace

int MixedProcessSha256Half(hash_state* md, const unsigned char* in, unsigned long count) {
  if (md == nullptr || (in == nullptr && count > 0)) return CRYPT_INVALID_ARG;
  // LibTomCrypt's SHA-256 refuses a null pointer even for no bytes.
  if (count == 0) return CRYPT_OK;
  const LibCryptoSha256* crypto = LibCrypto();
  if (!crypto) return sha256_desc.process(md, in, count);
  return crypto->update(&Sha256Of(md), in, count) == 1 ? CRYPT_OK : CRYPT_ERROR;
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
