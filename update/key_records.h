// The key records of an update site: how the publisher's root key hands
// release signing to online keys, moves to a new root, and takes keys back.
//
// A bundle trusts one root: the key of its tail. A site may carry, beside
// its release file, "Quvelta-<app>-keys.txt" (bytes outside letters, digits
// and "._~+-" written as %XX in its URL), whose records are each signed on
// their own, so the file itself needs no signature and may be served by
// anyone: a record counts only when its signatures check with the key it
// names as its signer.
//
// Format version 1 is ASCII text, one record per line, each ended by a line
// feed:
//   Quvelta-Keys 1
//   app NAME
//   rotate OLD-ROOT NEW-ROOT OLD-SIGNATURE NEW-SIGNATURE
//   delegate ROOT KEY EXPIRES SIGNATURE
//   revoke ROOT KEY-ID SIGNATURE
// in any order and number up to kKeyRecordLimit. A key (OLD-ROOT,
// NEW-ROOT, ROOT, KEY) is the lowercase hex of a DER public key, as the
// tail's "Signature Public Key"; an ID is KeyId of a key: the first 16
// bytes of its mixed digest as 32 lowercase hex digits. A rotation names
// the root that follows OLD-ROOT and is signed by both. A delegation lets
// KEY sign release files until EXPIRES (seconds since 1970, UTC), signed by
// ROOT. A revocation, signed by ROOT, says that KEY-ID no longer counts.
// Each record names its signer whole, so that the file alone tells every
// key that ever signed for the site (the packager reads its own site back
// with them); a client trusts a signer only when it is a root it reached. Every signature is
// RSA-PSS, with the parameters of archive signatures, over the mixed digest
// of KeyRecordStatement: the application's name and the record's line
// without its signatures, so a record made for one application never
// counts for another.
//
// Numbers follow the release file's rules (1 to 18 digits, no leading
// zero). Nothing else is accepted: no other record, no blank line, no
// carriage return, no second blank between fields.
//
// Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "integrity/signature.h"

namespace qv::update {

inline constexpr int kKeyRecordsFormatVersion = 1;
// The whole file as read from a server or a file, its records, and one
// line (a rotation between two 4096-bit keys takes 3200 bytes).
inline constexpr size_t kKeyRecordsFileLimit = 163840;
inline constexpr size_t kKeyRecordLimit = 32;
inline constexpr size_t kKeyRecordLineLimit = 8192;
// The hex digits of a key ID.
inline constexpr size_t kKeyIdDigits = 32;

// "Quvelta-<app>-keys.txt", and its name in a URL below the update URL.
std::string KeyRecordsFileName(std::string_view appName);
std::string KeyRecordsFileUrlName(std::string_view appName);

enum class KeyRecordKind { kRotate, kDelegate, kRevoke };

struct KeyRecord {
  KeyRecordKind kind = KeyRecordKind::kDelegate;
  // The DER root that signs it (for a rotation: the old root), and its ID.
  std::vector<unsigned char> signer;
  std::string signerId;
  // The DER key it names (rotation: the new root; delegation: the release
  // key); empty for a revocation.
  std::vector<unsigned char> key;
  // A revocation: the ID of the key that no longer counts.
  std::string revokedId;
  int64_t expires = 0;                      // a delegation's end
  std::vector<unsigned char> signature;     // by signerId's key
  std::vector<unsigned char> newSignature;  // a rotation's, by the new root
};

struct KeyRecords {
  std::string appName;
  std::vector<KeyRecord> records;
};

// The ID of a DER public key; empty when the hash cannot start.
std::string KeyId(std::span<const unsigned char> der);

// The text a record's signatures are made over.
std::string KeyRecordStatement(std::string_view appName, const KeyRecord& record);

// The mixed digest of `statement`; none when the hash cannot start.
std::optional<ArchiveDigest> KeyRecordDigest(std::string_view statement);

// True when the record's signatures check: its signer's for every record,
// and the record's own new key for a rotation's second signature.
bool KeyRecordSigned(std::string_view appName, const KeyRecord& record);

// Signs `record` as `signer` (which becomes its signer), and
// for a rotation also as `newRoot`, whose public half becomes the record's
// key. False with `error` when a key cannot sign.
bool SignKeyRecord(std::string_view appName, KeyRecord& record, const rsa_key& signer,
                   const rsa_key* newRoot, std::string& error);

// The DER of a key's public half; empty when it cannot be exported.
std::vector<unsigned char> PublicKeyDer(const rsa_key& key);

// The whole file. Empty, with `error` set, when a record would not read
// back (an ID that is not 32 hex digits, no key or signature, too many
// records, a name that is not allowed).
std::string KeyRecordsText(const KeyRecords& records, std::string& error);

// Reads a whole file into `out` (no signature is checked here: that is the
// chain's walk). False, with `error` naming the line and what is wrong,
// when anything breaks the rules above.
bool ParseKeyRecords(std::string_view text, KeyRecords& out, std::string& error);

// Strict lowercase hex, an even number of digits above zero; false
// otherwise.
bool ReadLowerHex(std::string_view text, std::vector<unsigned char>& out);

}  // namespace qv::update
