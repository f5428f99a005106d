#include "integrity/signature.h"

#include <cstdio>
#include <mutex>

#include "integrity/src/hashes/mixedhash/mixed.h"
#include "integrity/src/hashes/sha3/sha3_256.h"

namespace qv {

namespace {

constexpr unsigned long kSaltBytes = 64;

// Start-up sets the key before any extracting thread exists and nothing
// changes it afterwards, so readers need no lock.
RsaKeyPtr& KeySlot() {
  static RsaKeyPtr key;
  return key;
}

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

const ltc_hash_descriptor* MixedDescriptorInRegistry() {
  int index = find_hash("mixed");
  return index < 0 ? nullptr : &hash_descriptor[index];
}

}  // namespace

void RsaKeyDeleter::operator()(rsa_key* key) const {
  if (key == nullptr) return;
  rsa_free(key);
  delete key;
}

void UseLibTomMath() {
  static std::once_flag once;
  std::call_once(once, [] { ltc_mp = ltm_desc; });
}

bool RegisterArchiveHashes() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  bool ok = true;
  // All three are tried even after a failure: what can be registered is.
  if (register_hash(&kMixedDescriptor) == -1) ok = false;
  if (register_hash(&sha256_desc) == -1) ok = false;
  if (register_hash(&kSha3_256Descriptor) == -1) ok = false;
  return ok;
}

bool InitArchiveHash(hash_state& state) {
  if (!RegisterArchiveHashes()) {
    printf("WARNING: Error registering mixed hash");
    fflush(stdout);
    return false;
  }
  const ltc_hash_descriptor* mixed = MixedDescriptorInRegistry();
  return mixed != nullptr && mixed->init(&state) == CRYPT_OK;
}

bool UpdateArchiveHash(hash_state& state, std::span<const unsigned char> bytes) {
  const ltc_hash_descriptor* mixed = MixedDescriptorInRegistry();
  return mixed != nullptr && mixed->process(&state, bytes.data(), bytes.size()) == CRYPT_OK;
}

bool UpdateArchiveHash(hash_state& state, const void* bytes, size_t count) {
  return UpdateArchiveHash(
      state, std::span<const unsigned char>(static_cast<const unsigned char*>(bytes), count));
}

std::optional<ArchiveDigest> FinishArchiveHash(hash_state& state) {
  const ltc_hash_descriptor* mixed = MixedDescriptorInRegistry();
  if (mixed == nullptr) return std::nullopt;
  ArchiveDigest digest{};
  if (mixed->done(&state, digest.data()) != CRYPT_OK) return std::nullopt;
  return digest;
}

RsaKeyPtr ImportPublicKey(const unsigned char* der, size_t length) {
  UseLibTomMath();
  RsaKeyPtr key(new rsa_key{});
  // LibTomCrypt aborts the process on no input instead of failing.
  if (der == nullptr || length == 0 || rsa_import(der, length, key.get()) != CRYPT_OK) {
    // rsa_import leaves nothing to free when it fails.
    delete key.release();
    printf("ERROR - unable to import public key.\n");
    fflush(stdout);
    return nullptr;
  }
  return key;
}

bool VerifyArchiveSignature(const unsigned char* signature, size_t signatureLength,
                            const ArchiveDigest& digest, const rsa_key* key) {
  if (key == nullptr) return false;
  UseLibTomMath();
  // LibTomCrypt aborts the process on a null argument; an absent signature
  // is just a malformed one.
  if (signature == nullptr || !RegisterArchiveHashes()) {
    printf("ERROR - signature verification failed.\n");
    fflush(stdout);
    return false;
  }
  int result = -1;
  // LibTomCrypt's prototype takes a non-const key; verification only reads it.
  int err =
      rsa_verify_hash_ex(signature, signatureLength, digest.data(), digest.size(), LTC_PKCS_1_PSS,
                         find_hash("mixed"), kSaltBytes, &result, const_cast<rsa_key*>(key));
  if (err != CRYPT_OK) {
    printf("ERROR - signature verification failed.\n");
    fflush(stdout);
    return false;
  }
  return result == 1;
}

bool SignatureMadeWith(const unsigned char* signature, size_t signatureLength,
                       const ArchiveDigest& digest, const rsa_key* key) {
  if (key == nullptr || signature == nullptr || signatureLength == 0) return false;
  UseLibTomMath();
  if (!RegisterArchiveHashes()) return false;
  // A signature of another length is not this key's (and LibTomCrypt
  // would refuse it as malformed).
  if (static_cast<size_t>(rsa_get_size(const_cast<rsa_key*>(key))) != signatureLength) return false;
  int result = -1;
  int err =
      rsa_verify_hash_ex(signature, signatureLength, digest.data(), digest.size(), LTC_PKCS_1_PSS,
                         find_hash("mixed"), kSaltBytes, &result, const_cast<rsa_key*>(key));
  return err == CRYPT_OK && result == 1;
}

void SetSignatureKey(RsaKeyPtr key) {
  KeySlot() = std::move(key);
}

const rsa_key* SignatureKey() {
  return KeySlot().get();
}

}  // namespace qv
