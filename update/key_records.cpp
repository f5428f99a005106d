/*
 * Turns key records into text and back, and signs and checks them. UnsignedLine builds the part of
 * a record's line that goes both into the file and into the statement that is hashed, so the
 * writer, the signer and the checker agree on the same bytes. A record is filled in, passed to
 * SignKeyRecord, then written by KeyRecordsText, which reads its own output back through
 * ParseKeyRecords. Parsing checks form only; whoever relies on a record must also call
 * KeyRecordSigned.
 */
#include "update/key_records.h"

#include "common/helpers.h"
#include "common/layout.h"
#include "integrity/signing.h"
#include "update/record_text.h"
#include "update/release_file.h"

namespace qv::update {

namespace {

constexpr std::string_view kMagic = "Quvelta-Keys";
constexpr std::string_view kStatementMagic = "Quvelta-Key-Record";

bool IsKeyIdText(std::string_view text) {
  if (text.size() != kKeyIdDigits) return false;
  for (char c : text) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

std::string Where(size_t line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

const char* KindName(KeyRecordKind kind) {
  switch (kind) {
    case KeyRecordKind::kRotate:
      return "rotate";
    case KeyRecordKind::kDelegate:
      return "delegate";
    case KeyRecordKind::kRevoke:
      return "revoke";
  }
  // Reached only for a value outside the enum.
  return "";
}

// The record's line without its signatures: what they are made over.
std::string UnsignedLine(const KeyRecord& r) {
  std::string line = std::string(KindName(r.kind)) + " " + BytesToHex(r.signer);
  switch (r.kind) {
    case KeyRecordKind::kRotate:
      line += " " + BytesToHex(r.key);
      break;
    case KeyRecordKind::kDelegate:
      // The expiry is part of the signed text, so a delegation whose end is changed afterwards no
      // longer checks.
      line += " " + BytesToHex(r.key) + " " + std::to_string(r.expires);
      break;
    case KeyRecordKind::kRevoke:
      line += " " + r.revokedId;
      break;
  }
  return line;
}

bool ParseRecord(std::string_view line, size_t number, KeyRecord& r, std::string& error) {
  std::vector<std::string_view> f = Fields(line);
  // Counts the kind word too: a rotation has 5 (the word, two keys, two signatures), and the
  // message below reports 4.
  size_t fields = 0;
  if (f[0] == "rotate") {
    r.kind = KeyRecordKind::kRotate;
    fields = 5;
  } else if (f[0] == "delegate") {
    r.kind = KeyRecordKind::kDelegate;
    fields = 5;
  } else if (f[0] == "revoke") {
    r.kind = KeyRecordKind::kRevoke;
    fields = 4;
  } else {
    return error = Where(number, "unknown record"), false;
  }
  // Must come before the reads below, which index up to f[4] without looking at the size again.
  if (f.size() != fields) {
    return error = Where(number, "the " + std::string(f[0]) + " record needs " +
                                     std::to_string(fields - 1) + " fields"),
           false;
  }
  if (!ReadLowerHex(f[1], r.signer)) {
    return error = Where(number, "the signer's key is not lowercase hex"), false;
  }
  // The ID is not in the file; it is worked out from the key the line names.
  r.signerId = KeyId(r.signer);
  if (r.kind == KeyRecordKind::kRevoke) {
    if (!IsKeyIdText(f[2])) return error = Where(number, "the revoked key is not a key ID"), false;
    r.revokedId = std::string(f[2]);
  } else if (!ReadLowerHex(f[2], r.key)) {
    return error = Where(number, "the key is not lowercase hex"), false;
  }
  if (r.kind == KeyRecordKind::kDelegate && !ReadReleaseNumber(f[3], r.expires)) {
    return error = Where(number, "the expiry is no number"), false;
  }
  // A delegation has its expiry at 3, which moves its signature to 4; the other kinds have theirs
  // at 3.
  size_t sig = r.kind == KeyRecordKind::kDelegate ? 4 : 3;
  if (!ReadLowerHex(f[sig], r.signature)) {
    return error = Where(number, "the signature is not lowercase hex"), false;
  }
  // The kind is tested first because a revocation has only four fields and no f[4].
  if (r.kind == KeyRecordKind::kRotate && !ReadLowerHex(f[4], r.newSignature)) {
    return error = Where(number, "the new root's signature is not lowercase hex"), false;
  }
  return true;
}

}  // namespace

bool ReadLowerHex(std::string_view text, std::vector<unsigned char>& out) {
  return ReadHex(text, out);
}

std::string KeyRecordsFileName(std::string_view appName) {
  return layout::MasterFolderName(appName) + "-keys.txt";
}

std::string KeyRecordsFileUrlName(std::string_view appName) {
  // The release file's name with its ending changed: the same escaping.
  std::string name = ReleaseFileUrlName(appName);
  const std::string release = "-release.txt";
  // Cuts by length without looking at the ending: ReleaseFileUrlName must go on ending in these 12
  // characters, or the wrong part is lost.
  return name.substr(0, name.size() - release.size()) + "-keys.txt";
}

std::string KeyId(std::span<const unsigned char> der) {
  std::optional<ArchiveDigest> digest =
      KeyRecordDigest({reinterpret_cast<const char*>(der.data()), der.size()});
  if (!digest) return "";
  return BytesToHex(std::span<const uint8_t>(digest->data(), kKeyIdDigits / 2));
}

// For a revocation this gives "Quvelta-Key-Record 1", "app NAME" and "revoke SIGNER-HEX KEY-ID",
// each ended by a line feed. Any change to these bytes makes signatures already given out fail.
std::string KeyRecordStatement(std::string_view appName, const KeyRecord& record) {
  return std::string(kStatementMagic) + " " + std::to_string(kKeyRecordsFormatVersion) + "\napp " +
         std::string(appName) + "\n" + UnsignedLine(record) + "\n";
}

std::optional<ArchiveDigest> KeyRecordDigest(std::string_view statement) {
  // Shared with the release file, so changing that digest also changes every key ID and record
  // signature.
  return ReleaseBodyDigest(statement);
}

// The key comes from the record itself, so true says only that its holder signed. Whether that
// signer is a trusted root, and whether a delegation has expired, is left to the caller.
bool KeyRecordSigned(std::string_view appName, const KeyRecord& record) {
  std::optional<ArchiveDigest> digest = KeyRecordDigest(KeyRecordStatement(appName, record));
  if (!digest) return false;
  RsaKeyPtr signer = ImportPublicKey(record.signer.data(), record.signer.size());
  if (!signer || !VerifyArchiveSignature(record.signature.data(), record.signature.size(), *digest,
                                         signer.get())) {
    return false;
  }
  // A rotation must also be signed by the new root over the same digest, which shows that its
  // private key is at hand.
  if (record.kind != KeyRecordKind::kRotate) return true;
  RsaKeyPtr next = ImportPublicKey(record.key.data(), record.key.size());
  return next && VerifyArchiveSignature(record.newSignature.data(), record.newSignature.size(),
                                        *digest, next.get());
}

std::vector<unsigned char> PublicKeyDer(const rsa_key& key) {
  std::optional<std::string> hex = PublicKeyHex(key);
  std::vector<unsigned char> der;
  // A failed export or read ends as an empty vector, the one sign of failure callers get.
  if (!hex || !ReadLowerHex(*hex, der)) der.clear();
  return der;
}

// The caller sets the kind first, and the key and expiry of a delegation or the revoked ID. A
// failure can leave the record partly filled, so it should then be dropped.
bool SignKeyRecord(std::string_view appName, KeyRecord& record, const rsa_key& signer,
                   const rsa_key* newRoot, std::string& error) {
  record.signer = PublicKeyDer(signer);
  record.signerId = KeyId(record.signer);
  if (record.kind == KeyRecordKind::kRotate) {
    if (!newRoot) return error = "a rotation needs the new root's key", false;
    record.key = PublicKeyDer(*newRoot);
  }
  // A revocation names its target by ID and carries no key, so it is exempt from the key test.
  if (record.signerId.empty() || (record.kind != KeyRecordKind::kRevoke && record.key.empty())) {
    return error = "the key cannot be exported", false;
  }
  // Hashed only now, since the statement contains the signer and key set above.
  std::optional<ArchiveDigest> digest = KeyRecordDigest(KeyRecordStatement(appName, record));
  if (!digest) return error = "the record cannot be hashed", false;
  std::optional<std::vector<unsigned char>> signature = SignArchiveDigest(*digest, signer, &error);
  if (!signature) return false;
  record.signature = std::move(*signature);
  if (record.kind == KeyRecordKind::kRotate) {
    signature = SignArchiveDigest(*digest, *newRoot, &error);
    if (!signature) return false;
    record.newSignature = std::move(*signature);
  }
  return true;
}

std::string KeyRecordsText(const KeyRecords& records, std::string& error) {
  error.clear();
  if (!IsReleaseAppName(records.appName)) {
    error = "the application name '" + records.appName + "' is not allowed";
    return "";
  }
  if (records.records.size() > kKeyRecordLimit) {
    error = "more than " + std::to_string(kKeyRecordLimit) + " key records";
    return "";
  }
  std::string text = std::string(kMagic) + " " + std::to_string(kKeyRecordsFormatVersion) + "\n";
  text += "app " + records.appName + "\n";
  for (const KeyRecord& r : records.records) {
    std::string line = UnsignedLine(r) + " " + BytesToHex(r.signature);
    if (r.kind == KeyRecordKind::kRotate) line += " " + BytesToHex(r.newSignature);
    text += line + "\n";
  }
  KeyRecords back;
  if (!ParseKeyRecords(text, back, error)) return "";
  return text;
}

// On failure `out` may hold the records read before the bad line, so only the result tells whether
// to use it.
bool ParseKeyRecords(std::string_view text, KeyRecords& out, std::string& error) {
  out = KeyRecords{};
  error.clear();
  // A bound of its own: 32 records of 8192 bytes would make 262144, well past it.
  if (text.size() > kKeyRecordsFileLimit) {
    error = "the key records are longer than " + std::to_string(kKeyRecordsFileLimit) + " bytes";
    return false;
  }
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    // A last line without its line feed is refused, so a file cut in mid-line does not pass.
    if (end == std::string_view::npos) return error = Where(number, "has no line feed"), false;
    if (end > kKeyRecordLineLimit) {
      return error = Where(number, "is longer than " + std::to_string(kKeyRecordLineLimit)), false;
    }
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    for (char c : line) {
      // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
      // unsigned, they fail the second.
      if (c < 0x20 || c > 0x7e) {
        return error = Where(number, "holds a byte that is not printable ASCII"), false;
      }
    }
    if (number == 1) {
      std::string magic = std::string(kMagic) + " ";
      if (line.substr(0, magic.size()) != magic) {
        return error = Where(1, "is not the Quvelta-Keys record"), false;
      }
      // Compared as text, so "01" or a trailing blank is refused as well.
      if (line.substr(magic.size()) != std::to_string(kKeyRecordsFormatVersion)) {
        error = "key records format version " + std::string(line.substr(magic.size())) +
                " is not read here (only " + std::to_string(kKeyRecordsFormatVersion) + ")";
        return false;
      }
      continue;
    }
    if (number == 2) {
      // The prefix test comes first: substr(4) would throw on a line shorter than four characters.
      if (line.substr(0, 4) != "app " || !IsReleaseAppName(line.substr(4))) {
        return error = Where(2, "is not the app record of an allowed name"), false;
      }
      out.appName = std::string(line.substr(4));
      continue;
    }
    if (out.records.size() == kKeyRecordLimit) {
      return error = Where(number, "more records than the file may hold"), false;
    }
    KeyRecord r;
    if (!ParseRecord(line, number, r, error)) return false;
    out.records.push_back(std::move(r));
  }
  if (number < 2) return error = "the key records end before their app record", false;
  return true;
}

}  // namespace qv::update
