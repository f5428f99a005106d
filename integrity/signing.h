// The signing half of archive signatures, for the packaging tool: key
// generation, the private key file, the public key text that goes into a
// wrapper's tail, and RSA-PSS signatures over a mixed digest with the same
// parameters that VerifyArchiveSignature checks ("mixed" as hash and MGF1
// hash, salt 64).
//
// Private key material is never printed or logged; files holding it are
// written with mode 0600. Error texts name the file and the reason, never
// key bytes. Every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "integrity/signature.h"

namespace qv {

inline constexpr int kDefaultKeyBits = 4096;

// A new RSA key pair (public exponent 65537) of `bits` bits, 1040 to 4096
// and a multiple of 8, from a PRNG seeded by the operating system's random
// source. None (with *error set) when the size is out of range or the
// random source fails.
RsaKeyPtr GenerateSigningKey(int bits, std::string* error);

// Lowercase hex of the DER SubjectPublicKeyInfo of the key's public half:
// the text of the tail's "Signature Public Key" (1100 digits for 4096 bits).
std::optional<std::string> PublicKeyHex(const rsa_key& key);

// Writes the private key as a PEM "RSA PRIVATE KEY" (PKCS #1) file with
// mode 0600. The file must not exist yet: an existing key is never
// overwritten. False with *error set on failure (a partial file is removed).
bool WritePrivateKeyFile(const std::string& path, const rsa_key& key, std::string* error);

// Reads an RSA private key file: PEM "RSA PRIVATE KEY" (PKCS #1, as
// WritePrivateKeyFile writes it), PEM "PRIVATE KEY" (PKCS #8, what OpenSSL 3
// writes by default), or either as DER. The key must have 1040 to 4096 bits
// and sign: one trial signature, checked with its public half, is made here,
// so a damaged key is refused now and not when the first archive is signed.
// None with *error set otherwise: the text starts with the path, says what
// the file holds (a public key, an encrypted key, an EC or other key, damaged
// PEM) and gives the command that makes a key that can be read.
RsaKeyPtr ReadPrivateKeyFile(const std::string& path, std::string* error);

// Writes the public key text (PublicKeyHex and a line break) to a new file.
// Like the private key's, the file must not exist yet (nor a link at its
// path). False with *error set on failure (a partial file is removed).
bool WritePublicKeyFile(const std::string& path, const rsa_key& key, std::string* error);

// Reads a public key text file (hex of a DER key, surrounding white space
// allowed) and checks that it imports. Returns the hex text as it stands in
// the file, trimmed; none with *error set otherwise.
std::optional<std::string> ReadPublicKeyFile(const std::string& path, std::string* error);

// The RSA-PSS signature over a mixed digest: modulus-sized bytes (512 for a
// 4096-bit key). None with *error set when the key is not a private key or
// the library fails.
std::optional<std::vector<unsigned char>> SignArchiveDigest(const ArchiveDigest& digest,
                                                            const rsa_key& key, std::string* error);

// Lower-level form for tests and tools: any registered hash index and salt
// length. The archive scheme is SignArchiveDigest.
std::optional<std::vector<unsigned char>> SignDigestPss(const unsigned char* digest,
                                                        size_t digestLength, const rsa_key& key,
                                                        int hashIndex, unsigned long saltLength,
                                                        std::string* error);

// The mixed digest of a whole file, read in large pieces. None with *error
// set when it cannot be opened or read.
std::optional<ArchiveDigest> MixedDigestOfFile(const std::string& path, std::string* error);

}  // namespace qv
