#include "integrity/signing.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/fd.h"
#include "common/helpers.h"
#include "integrity/key_file_support.h"

namespace qv {

using namespace keyfile;

namespace {

constexpr unsigned long kArchiveSaltBytes = 64;
constexpr long kPublicExponent = 65537;
constexpr std::string_view kPemBegin = "-----BEGIN RSA PRIVATE KEY-----";  // as keygen writes
constexpr std::string_view kPemEnd = "-----END RSA PRIVATE KEY-----";

// A ChaCha20 PRNG keyed from the kernel's random source (getrandom, which
// blocks until the kernel pool is initialised). There is no fallback to a
// weaker source: without the kernel's randomness nothing is generated.
class SeededPrng {
 public:
  SeededPrng() {
    static std::once_flag once;
    static int index = -1;
    std::call_once(once, [] { index = register_prng(&chacha20_prng_desc); });
    index_ = index;
    if (index_ < 0 || chacha20_prng_start(&state_) != CRYPT_OK) return;
    started_ = true;
    unsigned char seed[40];
    size_t have = 0;
    while (have < sizeof seed) {
      ssize_t n = getrandom(seed + have, sizeof seed - have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    ready_ = have == sizeof seed &&
             chacha20_prng_add_entropy(seed, sizeof seed, &state_) == CRYPT_OK &&
             chacha20_prng_ready(&state_) == CRYPT_OK;
    zeromem(seed, sizeof seed);
  }
  ~SeededPrng() {
    if (started_) chacha20_prng_done(&state_);
    zeromem(&state_, sizeof state_);
  }
  SeededPrng(const SeededPrng&) = delete;
  SeededPrng& operator=(const SeededPrng&) = delete;

  bool ready() const { return ready_; }
  prng_state* state() { return &state_; }
  int index() const { return index_; }

 private:
  prng_state state_{};
  int index_ = -1;
  bool started_ = false;
  bool ready_ = false;
};

std::string Hex(const unsigned char* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 15]);
  }
  return text;
}

bool WriteAll(int fd, const char* data, size_t count) {
  while (count > 0) {
    ssize_t n = write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

RsaKeyPtr GenerateSigningKey(int bits, std::string* error) {
  if (bits < kMinKeyBits || bits > kMaxKeyBits || bits % 8 != 0) {
    SetError(error, "key size must be a multiple of 8 from " + std::to_string(kMinKeyBits) +
                        " to " + std::to_string(kMaxKeyBits) + " bits");
    return nullptr;
  }
  UseLibTomMath();
  SeededPrng prng;
  if (!prng.ready()) {
    SetError(error, "the system's random source is not available");
    return nullptr;
  }
  RsaKeyPtr key(new rsa_key{});
  int err = rsa_make_key(prng.state(), prng.index(), bits / 8, kPublicExponent, key.get());
  if (err != CRYPT_OK) {
    // rsa_make_key releases what it built when it fails.
    delete key.release();
    SetError(error, std::string("key generation failed: ") + error_to_string(err));
    return nullptr;
  }
  return key;
}

std::optional<std::string> PublicKeyHex(const rsa_key& key) {
  UseLibTomMath();
  std::vector<unsigned char> der(4096);
  unsigned long length = der.size();
  if (rsa_export(der.data(), &length, PK_PUBLIC | PK_STD, const_cast<rsa_key*>(&key)) != CRYPT_OK)
    return std::nullopt;
  return Hex(der.data(), length);
}

bool WritePrivateKeyFile(const std::string& path, const rsa_key& key, std::string* error) {
  if (key.type != PK_PRIVATE) {
    SetError(error, "not a private key");
    return false;
  }
  UseLibTomMath();
  SecretBytes der(8192);
  unsigned long derLength = der.get().size();
  if (rsa_export(der.get().data(), &derLength, PK_PRIVATE, const_cast<rsa_key*>(&key)) !=
      CRYPT_OK) {
    SetError(error, "cannot encode the private key");
    return false;
  }
  SecretBytes base64(derLength * 4 / 3 + 8);
  unsigned long base64Length = base64.get().size();
  if (base64_encode(der.get().data(), derLength, base64.get().data(), &base64Length) != CRYPT_OK) {
    SetError(error, "cannot encode the private key");
    return false;
  }
  SecretString pem;
  pem.get().reserve(base64Length + base64Length / 64 + 80);
  pem.get().append(kPemBegin).push_back('\n');
  for (unsigned long i = 0; i < base64Length; i += 64) {
    pem.get().append(reinterpret_cast<const char*>(base64.get().data()) + i,
                     std::min(64UL, base64Length - i));
    pem.get().push_back('\n');
  }
  pem.get().append(kPemEnd).push_back('\n');

  // O_EXCL: never replace an existing file (it may be the only copy of a
  // key) and never follow a link planted at the path.
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    SetError(error,
             path + (errno == EEXIST ? ": already exists; remove it first or choose another name"
                                     : ": cannot create: " + ErrnoText()));
    return false;
  }
  // The mode is set explicitly as well: the umask could only have narrowed it.
  bool ok = fchmod(fd.get(), 0600) == 0 && WriteAll(fd.get(), pem.get().data(), pem.get().size()) &&
            fsync(fd.get()) == 0;
  std::string reason = ok ? "" : ErrnoText();
  if (!fd.Close() && ok) {
    ok = false;
    reason = ErrnoText();
  }
  if (!ok) {
    unlink(path.c_str());
    SetError(error, path + ": cannot write: " + reason);
  }
  return ok;
}

bool WritePublicKeyFile(const std::string& path, const rsa_key& key, std::string* error) {
  std::optional<std::string> hex = PublicKeyHex(key);
  if (!hex) {
    SetError(error, "cannot encode the public key");
    return false;
  }
  hex->push_back('\n');
  // As for the private key: the check that the file is new is the create
  // itself, so no file made meanwhile (another key's half, a planted link)
  // is ever written over or through.
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    SetError(error,
             path + (errno == EEXIST ? ": already exists; remove it first or choose another name"
                                     : ": cannot create: " + ErrnoText()));
    return false;
  }
  bool ok = WriteAll(fd.get(), hex->data(), hex->size());
  std::string reason = ok ? "" : ErrnoText();
  if (!fd.Close() && ok) {
    ok = false;
    reason = ErrnoText();
  }
  if (!ok) {
    unlink(path.c_str());
    SetError(error, path + ": cannot write: " + reason);
  }
  return ok;
}

std::optional<std::string> ReadPublicKeyFile(const std::string& path, std::string* error) {
  std::string text;
  if (!ReadSmallFile(path, text, error)) return std::nullopt;
  size_t first = 0, last = text.size();
  while (first < last && IsSpace(text[first])) ++first;
  while (last > first && IsSpace(text[last - 1])) --last;
  std::string hex = text.substr(first, last - first);
  bool isHex = !hex.empty() && hex.size() % 2 == 0 &&
               hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!isHex) {
    SetError(error, path + ": not a public key file (hex text of a DER key)");
    return std::nullopt;
  }
  std::vector<uint8_t> der(hex.size() / 2 + 2, 0);
  int count = HexToBytes(der, hex);
  UseLibTomMath();
  RsaKeyPtr key(new rsa_key{});
  if (rsa_import(der.data(), static_cast<unsigned long>(count), key.get()) != CRYPT_OK) {
    delete key.release();
    SetError(error, path + ": not a public key file (the key does not import)");
    return std::nullopt;
  }
  return hex;
}

std::optional<std::vector<unsigned char>> SignDigestPss(const unsigned char* digest,
                                                        size_t digestLength, const rsa_key& key,
                                                        int hashIndex, unsigned long saltLength,
                                                        std::string* error) {
  if (key.type != PK_PRIVATE) {
    SetError(error, "signing needs a private key");
    return std::nullopt;
  }
  UseLibTomMath();
  if (hash_is_valid(hashIndex) != CRYPT_OK) {
    SetError(error, "signing hash is not registered");
    return std::nullopt;
  }
  SeededPrng prng;
  if (!prng.ready()) {
    SetError(error, "the system's random source is not available");
    return std::nullopt;
  }
  std::vector<unsigned char> signature(
      static_cast<size_t>(rsa_get_size(const_cast<rsa_key*>(&key))) + 16);
  unsigned long length = signature.size();
  int err = rsa_sign_hash_ex(digest, digestLength, signature.data(), &length, LTC_PKCS_1_PSS,
                             prng.state(), prng.index(), hashIndex, saltLength,
                             const_cast<rsa_key*>(&key));
  if (err != CRYPT_OK) {
    SetError(error, std::string("signing failed: ") + error_to_string(err));
    return std::nullopt;
  }
  signature.resize(length);
  return signature;
}

std::optional<std::vector<unsigned char>> SignArchiveDigest(const ArchiveDigest& digest,
                                                            const rsa_key& key,
                                                            std::string* error) {
  if (!RegisterArchiveHashes()) {
    SetError(error, "cannot register the signature hash");
    return std::nullopt;
  }
  return SignDigestPss(digest.data(), digest.size(), key, find_hash("mixed"), kArchiveSaltBytes,
                       error);
}

std::optional<ArchiveDigest> MixedDigestOfFile(const std::string& path, std::string* error) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    SetError(error, path + ": cannot open: " + ErrnoText());
    return std::nullopt;
  }
  hash_state state;
  if (!InitArchiveHash(state)) {
    SetError(error, "cannot register the signature hash");
    return std::nullopt;
  }
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    ssize_t n = read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetError(error, path + ": cannot read: " + ErrnoText());
      return std::nullopt;
    }
    if (n == 0) break;
    UpdateArchiveHash(state, buffer.data(), static_cast<size_t>(n));
  }
  std::optional<ArchiveDigest> digest = FinishArchiveHash(state);
  if (!digest) SetError(error, path + ": hashing failed");
  return digest;
}

}  // namespace qv
