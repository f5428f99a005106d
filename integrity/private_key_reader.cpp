#include <tomcrypt.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/helpers.h"
#include "integrity/key_file_support.h"
#include "integrity/signing.h"

namespace qv {

using namespace keyfile;

// ---- Reading private keys -------------------------------------------------
//
// A key file is taken in the forms OpenSSL writes for RSA: PEM "RSA PRIVATE
// KEY" (PKCS #1, what keygen writes and `openssl genrsa -traditional` gives),
// PEM "PRIVATE KEY" (PKCS #8, what `openssl genpkey` writes by default) and
// the same two as DER. Everything else is named for what it is, with the
// command that turns it into a key we read, since a user who has a key in
// hand should not have to find out its format first.

namespace {

// One DER element: its tag and the bytes of its contents.
struct DerElement {
  unsigned char tag = 0;
  const unsigned char* data = nullptr;
  size_t length = 0;
};

// Reads the element at `at` (of the `end - at` bytes left) and moves `at`
// past it. False when the bytes are not a whole definite-length element.
bool ReadDerElement(const unsigned char*& at, const unsigned char* end, DerElement& element) {
  if (end - at < 2) return false;
  element.tag = at[0];
  size_t length = at[1];
  const unsigned char* contents = at + 2;
  if (length & 0x80) {
    size_t count = length & 0x7f;
    if (count == 0 || count > 4 || static_cast<size_t>(end - contents) < count) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | contents[i];
    contents += count;
  }
  if (static_cast<size_t>(end - contents) < length) return false;
  element.data = contents;
  element.length = length;
  at = contents + length;
  return true;
}

constexpr unsigned char kDerInteger = 0x02, kDerOctetString = 0x04, kDerOid = 0x06,
                        kDerSequence = 0x30;

// Algorithm identifiers a PKCS #8 key may carry, by the bytes of their OID.
struct KeyAlgorithm {
  std::string_view oid;
  const char* name;
  bool rsa;  // the key inside is a PKCS #1 RSAPrivateKey
};
constexpr KeyAlgorithm kKeyAlgorithms[] = {
    {"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", "RSA", true},
    // RSASSA-PSS keys (`openssl genpkey -algorithm RSA-PSS`) hold the same
    // numbers; archives are signed with PSS anyway.
    {"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0a", "RSA-PSS", true},
    {"\x2a\x86\x48\xce\x3d\x02\x01", "EC", false},
    {"\x2a\x86\x48\xce\x38\x04\x01", "DSA", false},
    {"\x2b\x65\x70", "Ed25519", false},
    {"\x2b\x65\x71", "Ed448", false},
    {"\x2b\x65\x6e", "X25519", false},
    {"\x2b\x65\x6f", "X448", false},
};

enum class Pkcs8 { kNotPkcs8, kRsa, kOtherAlgorithm };

// Looks into a PKCS #8 PrivateKeyInfo. For an RSA key, *inner is the PKCS #1
// key it wraps; for another algorithm, *algorithm names it ("" when unknown).
Pkcs8 ParsePkcs8(const std::vector<unsigned char>& der, DerElement* inner, std::string* algorithm) {
  const unsigned char* at = der.data();
  const unsigned char* end = at + der.size();
  DerElement top, version, algorithmId, oid, key;
  if (!ReadDerElement(at, end, top) || top.tag != kDerSequence) return Pkcs8::kNotPkcs8;
  at = top.data;
  end = top.data + top.length;
  if (!ReadDerElement(at, end, version) || version.tag != kDerInteger ||
      !ReadDerElement(at, end, algorithmId) || algorithmId.tag != kDerSequence ||
      !ReadDerElement(at, end, key) || key.tag != kDerOctetString)
    return Pkcs8::kNotPkcs8;
  const unsigned char* idAt = algorithmId.data;
  if (!ReadDerElement(idAt, algorithmId.data + algorithmId.length, oid) || oid.tag != kDerOid)
    return Pkcs8::kNotPkcs8;
  std::string_view oidBytes(reinterpret_cast<const char*>(oid.data), oid.length);
  for (const KeyAlgorithm& known : kKeyAlgorithms) {
    if (known.oid != oidBytes) continue;
    if (!known.rsa) {
      *algorithm = known.name;
      return Pkcs8::kOtherAlgorithm;
    }
    *inner = key;
    return Pkcs8::kRsa;
  }
  algorithm->clear();
  return Pkcs8::kOtherAlgorithm;
}

// An EC key in its own DER form (SEC 1 ECPrivateKey: version 1, then the
// private value as an OCTET STRING), which `openssl pkey -outform DER`
// writes for EC keys.
bool IsSec1EcKey(const std::vector<unsigned char>& der) {
  const unsigned char* at = der.data();
  DerElement top, version, value;
  if (!ReadDerElement(at, der.data() + der.size(), top) || top.tag != kDerSequence) return false;
  at = top.data;
  const unsigned char* end = top.data + top.length;
  return ReadDerElement(at, end, version) && version.tag == kDerInteger && version.length == 1 &&
         version.data[0] == 1 && ReadDerElement(at, end, value) && value.tag == kDerOctetString;
}

// The error texts. Each names the file first, then what it holds, then what
// to run; `quoted` is the path as a shell word for the commands.
std::string HowToMakeRsaKey() {
  return "make an RSA key with 'packager keygen --private app.key --public app.pub' or "
         "'openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out app.key'";
}

std::string EncryptedKeyText(const std::string& path) {
  std::string quoted = ShellQuote(path);
  return path +
         ": the key is encrypted with a passphrase, which the packager cannot ask for; write an "
         "unencrypted copy (as secret as the key) with 'openssl pkey -in " +
         quoted + " -out " + ShellQuote(path + ".plain") + "' and pass that";
}

std::string DamagedKeyText(const std::string& path, const std::string& what) {
  return path + ": the key is damaged (" + what + "); 'openssl pkey -in " + ShellQuote(path) +
         " -check -noout' shows what OpenSSL makes of it; use an intact copy of the key";
}

std::string PublicKeyGivenText(const std::string& path) {
  return path +
         ": holds a public key, not a private one; give the private key file (what "
         "'packager keygen --private' or 'openssl genpkey -algorithm RSA' wrote)";
}

std::string OtherAlgorithmText(const std::string& path, const std::string& algorithm) {
  std::string what = algorithm.empty() ? "a key of an algorithm other than RSA"
                                       : "a key of the " + algorithm + " algorithm";
  return path + ": holds " + what +
         "; archives are signed with RSA keys only: " + HowToMakeRsaKey();
}

std::string NotAKeyText(const std::string& path) {
  return path +
         ": not a private key file (a PEM or DER RSA private key, as 'packager keygen' or "
         "'openssl genpkey -algorithm RSA' writes)";
}

// A key that imports may still be one whose numbers do not belong together
// (a damaged file whose base64 still decodes); signing would then fail late
// with a library error. One trial signature over a fixed digest, checked
// with the key's own public half, finds that out at reading time.
bool SignsAndVerifies(const rsa_key& key) {
  ArchiveDigest digest{};
  digest[0] = 1;
  std::optional<std::vector<unsigned char>> signature = SignArchiveDigest(digest, key, nullptr);
  return signature && VerifyArchiveSignature(signature->data(), signature->size(), digest, &key);
}

// Imports PKCS #1 DER and checks that the result is a usable private key.
RsaKeyPtr ImportPkcs1(const std::string& path, const unsigned char* der, size_t length,
                      std::string* error) {
  UseLibTomMath();
  RsaKeyPtr key(new rsa_key{});
  if (rsa_import(der, static_cast<unsigned long>(length), key.get()) != CRYPT_OK) {
    delete key.release();
    SetError(error, DamagedKeyText(path, "its RSA numbers do not decode"));
    return nullptr;
  }
  if (key->type != PK_PRIVATE) {
    SetError(error, PublicKeyGivenText(path));
    return nullptr;
  }
  int bits = rsa_get_size(key.get()) * 8;
  if (bits < kMinKeyBits || bits > kMaxKeyBits) {
    SetError(error, path + ": the key has " + std::to_string(bits) +
                        " bits; archive signatures need " + std::to_string(kMinKeyBits) + " to " +
                        std::to_string(kMaxKeyBits) + ": " + HowToMakeRsaKey());
    return nullptr;
  }
  if (!SignsAndVerifies(*key)) {
    SetError(error, DamagedKeyText(path, "its RSA numbers do not belong together"));
    return nullptr;
  }
  return key;
}

// The RSA key a PKCS #8 PrivateKeyInfo wraps; none with *error set for
// another algorithm or a bad key. *isPkcs8 is false (and nothing is set)
// when the bytes are no PrivateKeyInfo at all.
RsaKeyPtr ImportPkcs8(const std::string& path, const std::vector<unsigned char>& der, bool* isPkcs8,
                      std::string* error) {
  DerElement inner;
  std::string algorithm;
  Pkcs8 kind = ParsePkcs8(der, &inner, &algorithm);
  *isPkcs8 = kind != Pkcs8::kNotPkcs8;
  if (kind == Pkcs8::kRsa) return ImportPkcs1(path, inner.data, inner.length, error);
  if (kind == Pkcs8::kOtherAlgorithm) SetError(error, OtherAlgorithmText(path, algorithm));
  return nullptr;
}

// A DER key of either form: PKCS #8 when it parses as one, else PKCS #1
// (or a public key, which ImportPkcs1 names as such).
RsaKeyPtr ImportDer(const std::string& path, const std::vector<unsigned char>& der,
                    std::string* error) {
  bool isPkcs8 = false;
  RsaKeyPtr key = ImportPkcs8(path, der, &isPkcs8, error);
  if (isPkcs8) return key;
  if (IsSec1EcKey(der)) {
    SetError(error, OtherAlgorithmText(path, "EC"));
    return nullptr;
  }
  return ImportPkcs1(path, der.data(), der.size(), error);
}

// The PEM labels a key file may carry, and what each means here.
enum class PemKind { kPkcs1, kPkcs8, kEncryptedPkcs8, kPublic, kOpenSsh, kOther };

struct PemLabel {
  std::string_view label;
  PemKind kind;
  const char* algorithm;  // for kOther
};
constexpr PemLabel kPemLabels[] = {
    {"RSA PRIVATE KEY", PemKind::kPkcs1, ""},
    {"PRIVATE KEY", PemKind::kPkcs8, ""},
    {"ENCRYPTED PRIVATE KEY", PemKind::kEncryptedPkcs8, ""},
    {"PUBLIC KEY", PemKind::kPublic, ""},
    {"RSA PUBLIC KEY", PemKind::kPublic, ""},
    {"CERTIFICATE", PemKind::kPublic, ""},
    {"OPENSSH PRIVATE KEY", PemKind::kOpenSsh, ""},
    {"EC PRIVATE KEY", PemKind::kOther, "EC"},
    {"DSA PRIVATE KEY", PemKind::kOther, "DSA"},
};

RsaKeyPtr ReadPemKey(const std::string& path, const std::string& text, size_t begin,
                     std::string* error) {
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  size_t labelStart = begin + kBegin.size();
  size_t labelEnd = text.find(kDashes, labelStart);
  if (labelEnd == std::string::npos) {
    SetError(error, DamagedKeyText(path, "its PEM header line is cut off"));
    return nullptr;
  }
  std::string label = text.substr(labelStart, labelEnd - labelStart);
  const PemLabel* known = nullptr;
  for (const PemLabel& l : kPemLabels)
    if (l.label == label) known = &l;
  if (known == nullptr) {
    SetError(error,
             path + ": holds a PEM \"" + label + "\", not a private key; " + HowToMakeRsaKey());
    return nullptr;
  }
  switch (known->kind) {
    case PemKind::kEncryptedPkcs8:
      SetError(error, EncryptedKeyText(path));
      return nullptr;
    case PemKind::kPublic:
      SetError(error, PublicKeyGivenText(path));
      return nullptr;
    case PemKind::kOpenSsh:
      SetError(error, path + ": an OpenSSH key; write a PEM copy with 'cp " + ShellQuote(path) +
                          " app.key && ssh-keygen -p -m PEM -f app.key' (an RSA key only) and "
                          "pass that");
      return nullptr;
    case PemKind::kOther:
      SetError(error, OtherAlgorithmText(path, known->algorithm));
      return nullptr;
    case PemKind::kPkcs1:
    case PemKind::kPkcs8:
      break;
  }
  std::string endLine = "-----END " + label + "-----";
  size_t bodyStart = labelEnd + kDashes.size();
  size_t end = text.find(endLine, bodyStart);
  if (end == std::string::npos) {
    SetError(error, DamagedKeyText(path, "its PEM end line \"" + endLine + "\" is missing"));
    return nullptr;
  }
  // RFC 1421 headers ("Proc-Type: 4,ENCRYPTED", "DEK-Info: ...") come before
  // the base64; OpenSSL writes them only for a traditional encrypted key.
  std::string_view body(text.data() + bodyStart, end - bodyStart);
  if (body.find("ENCRYPTED") != std::string_view::npos ||
      body.find(':') != std::string_view::npos) {
    SetError(error, EncryptedKeyText(path));
    return nullptr;
  }
  SecretString base64;
  for (char c : body)
    if (!IsSpace(c)) base64.get().push_back(c);
  SecretBytes der;
  unsigned long length = base64.get().size();
  der.get().resize(length + 4);
  if (length == 0 ||
      base64_strict_decode(reinterpret_cast<const unsigned char*>(base64.get().data()),
                           base64.get().size(), der.get().data(), &length) != CRYPT_OK) {
    SetError(error, DamagedKeyText(path, "its base64 text does not decode"));
    return nullptr;
  }
  der.get().resize(length);
  if (known->kind == PemKind::kPkcs1) return ImportPkcs1(path, der.get().data(), length, error);
  bool isPkcs8 = false;
  RsaKeyPtr key = ImportPkcs8(path, der.get(), &isPkcs8, error);
  if (isPkcs8) return key;
  SetError(error, DamagedKeyText(path, "its PKCS #8 structure does not decode"));
  return nullptr;
}

bool IsHexText(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && IsSpace(text[first])) ++first;
  while (last > first && IsSpace(text[last - 1])) --last;
  return first < last && text.find_first_not_of("0123456789abcdefABCDEF", first) >= last;
}

}  // namespace

RsaKeyPtr ReadPrivateKeyFile(const std::string& path, std::string* error) {
  SecretString text;
  if (!ReadSmallFile(path, text.get(), error)) return nullptr;
  size_t begin = text.get().find("-----BEGIN ");
  if (begin != std::string::npos) return ReadPemKey(path, text.get(), begin, error);
  // The hex text keygen writes with --public.
  if (IsHexText(text.get())) {
    SetError(error, PublicKeyGivenText(path));
    return nullptr;
  }
  if (!text.get().empty() && static_cast<unsigned char>(text.get()[0]) == kDerSequence) {
    SecretBytes der;
    der.get().assign(text.get().begin(), text.get().end());
    return ImportDer(path, der.get(), error);
  }
  SetError(error, NotAKeyText(path));
  return nullptr;
}

}  // namespace qv
