// Archive signatures: the "mixed" hash over an archive's bytes and the
// RSA-PSS check of its signature against the process-wide SignatureKey.
//
// Scheme: RSA-PSS (PKCS #1 v2.1) with "mixed" (SHA-256 followed by
// Keccak-256, 64 bytes) as message hash and as MGF1 hash, salt 64 bytes,
// over the 64-byte mixed digest of the archive. A key therefore needs a
// modulus of at least 1040 bits; 4096-bit keys give 512-byte signatures.
//
// Threads: several extracting threads may hash and verify at once, each
// with its own hash_state. SignatureKey is set once before any extraction
// and only read afterwards.
#pragma once

#include <tomcrypt.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

namespace qv {

using ArchiveDigest = std::array<unsigned char, 64>;

// A LibTomCrypt RSA key, released with rsa_free.
struct RsaKeyDeleter {
  void operator()(rsa_key* key) const;
};
using RsaKeyPtr = std::unique_ptr<rsa_key, RsaKeyDeleter>;

// Registers "mixed", LibTomCrypt's "sha256" and "sha3_256" (again is
// harmless: a registered descriptor keeps its slot) and starts a "mixed"
// state. False, after "WARNING: Error registering mixed hash" on standard
// output (no line break), when the registry has no free slot; the state is
// then not started.
bool InitArchiveHash(hash_state& state);

// Feeds bytes to the state. True when the descriptor accepted them (a
// finished state does not).
bool UpdateArchiveHash(hash_state& state, std::span<const unsigned char> bytes);
bool UpdateArchiveHash(hash_state& state, const void* bytes, size_t count);

// The 64-byte digest; none when the state cannot be finished (already
// finished). A hash_state is plain data without references: a copy goes on
// independently, so copying a state and finishing the copy gives the digest
// so far.
std::optional<ArchiveDigest> FinishArchiveHash(hash_state& state);

// Imports a DER key: SubjectPublicKeyInfo, PKCS #1 RSAPublicKey or PKCS #1
// RSAPrivateKey. None, after the line "ERROR - unable to import public
// key." on standard output, when the bytes are not such a key.
RsaKeyPtr ImportPublicKey(const unsigned char* der, size_t length);

// True only for a valid signature over the digest. No key: false.
// Malformed signatures (wrong length, bad padding, library error) print
// "ERROR - signature verification failed." on standard output and give
// false; a well-formed signature that does not match gives false silently.
bool VerifyArchiveSignature(const unsigned char* signature, size_t signatureLength,
                            const ArchiveDigest& digest, const rsa_key* key);

// The same check without any line: false for a malformed signature too.
// For picking, among several keys, the one a signature was made with.
bool SignatureMadeWith(const unsigned char* signature, size_t signatureLength,
                       const ArchiveDigest& digest, const rsa_key* key);

// The process-wide public key that archives are verified against, or
// nullptr. Set once by start-up, before any extraction; setting it again
// replaces (and releases) the previous key, so it must not happen while
// anything may still verify with the old one.
void SetSignatureKey(RsaKeyPtr key);
const rsa_key* SignatureKey();

// Makes LibTomMath LibTomCrypt's arithmetic (ltc_mp = ltm_desc). Done once
// per process, whichever thread asks first; every function here that needs
// big numbers calls it.
void UseLibTomMath();

// Registers the three descriptors; false when the registry is full.
// Serialised: any thread may call it.
bool RegisterArchiveHashes();

}  // namespace qv
