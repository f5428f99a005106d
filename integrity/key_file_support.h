// What the key files' readers and writers of integrity/ share: the limits
// of a signing key, bytes and text that may hold key material (wiped before
// their memory is given back), and the small-file read. Private to
// integrity/.
#pragma once

#include <tomcrypt.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace qv::keyfile {

constexpr int kMinKeyBits = 1040;  // PSS with a 64-byte hash and a 64-byte salt
constexpr int kMaxKeyBits = 4096;
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

inline void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

inline std::string ErrnoText() {
  return strerror(errno);
}

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes that may hold key material: wiped before the memory is given back.
class SecretBytes {
 public:
  explicit SecretBytes(size_t size = 0) : bytes_(size) {}
  ~SecretBytes() { Wipe(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  void Wipe() {
    if (!bytes_.empty()) zeromem(bytes_.data(), bytes_.size());
  }
  std::vector<unsigned char>& get() { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

class SecretString {
 public:
  SecretString() = default;
  ~SecretString() {
    if (!text_.empty()) zeromem(text_.data(), text_.size());
  }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  std::string& get() { return text_; }

 private:
  std::string text_;
};

// Reads the file at `path` whole into `out` (at most kMaxKeyFileBytes); on
// failure false, with the reason after the path in `error`.
bool ReadSmallFile(const std::string& path, std::string& out, std::string* error);

}  // namespace qv::keyfile
