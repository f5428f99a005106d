#include "common/helpers.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "platform/child_process.h"

namespace qv {

std::string& PathAppend(std::string& base, std::string_view name) {
  // Only the end of `base` is looked at: "a" and "/b" give "a//b", and an empty `name` still
  // leaves "a/".
  if (!base.empty() && base.back() != '/') base += '/';
  base.append(name);
  return base;
}

std::string PathJoin(std::string_view base, std::initializer_list<std::string_view> components) {
  std::string path(base);
  for (std::string_view c : components) PathAppend(path, c);
  return path;
}

std::optional<std::string> ParentPath(std::string_view path) {
  if (path.size() > 2047) return std::nullopt;
  size_t slash = path.rfind('/');
  // An entry directly under the root, such as "/a", gives "" and not "/", while "a/b/" gives "a/b"
  // because only the last slash counts.
  if (slash == std::string_view::npos || slash == 0) return std::string();
  return std::string(path.substr(0, slash));
}

std::string AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string cwd;
  std::vector<char> buffer(4096);
  // getcwd reports ERANGE when the buffer is too small, so it doubles until the path fits. Any
  // other error leaves an empty folder name, and PathAppend then returns `path` still relative.
  while (!getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) {
      buffer[0] = '\0';
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  cwd = buffer.data();
  return PathAppend(cwd, path);
}

int FileExists(const std::string& path) {
  // The test is an actual open, so a file that exists but may not be read by this process counts
  // as missing.
  FILE* f = fopen(path.c_str(), "r");
  if (f) {
    fclose(f);
    LogLine("[Utils] File exists: %s\n", path.c_str());
    return 1;
  }
  LogLine("[Utils] File does NOT exist: %s\n", path.c_str());
  return 0;
}

int LastIndexOf(std::string_view text, char ch) {
  size_t pos = text.rfind(ch);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

int IndexOfNth(std::string_view text, char ch, int n) {
  if (n < 1) return -1;
  for (size_t i = 0; i < text.size(); ++i) {
    // `n` counts down only on a match, since the && skips the decrement otherwise. For the second
    // '.' in "a.b.c", index 1 takes n to 1 and index 3 takes it to 0, giving 3.
    if (text[i] == ch && --n == 0) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> SplitString(std::string_view text, char delimiter) {
  // This case keeps empty text as one empty entry. Text made only of delimiters goes through the
  // loop below and gives no entries at all.
  if (text.empty() || text.find(delimiter) == std::string_view::npos) {
    return {std::string(text)};
  }
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(delimiter, start);
    // The last piece ends at the end of the text; `start` then becomes size + 1, which ends the
    // loop. "a,,b" gives "a" and "b".
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// Single NULs inside the block are counted: "ab", NUL, "cd", NUL, NUL gives 5. A block that starts
// with two NULs gives 0.
size_t BlockLength(const char* block) {
  size_t n = 0;
  while (block[n] != '\0' || block[n + 1] != '\0') ++n;
  return n;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string BytesToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

int HexToBytes(std::span<uint8_t> out, std::string_view hex) {
  // Without this check the closing zero byte would be written past an empty buffer.
  if (out.empty()) return 0;
  const size_t capacity = out.size();
  size_t written = 0;
  for (size_t i = 0; i < hex.size(); i += 2) {
    // A pair parses like "%2x": one or two hex digits, so a lone final digit
    // is a byte by itself and a pair whose first digit is bad stops.
    int high = HexValue(hex[i]);
    if (high < 0) break;
    int value = high;
    if (i + 1 < hex.size()) {
      int low = HexValue(hex[i + 1]);
      if (low >= 0) value = high * 16 + low;
    }
    // The last slot is kept for the closing zero, so a buffer of 4 takes 3 bytes. The warning
    // comes only when a further byte was ready to be stored.
    if (written + 1 >= capacity) {
      printf("[Utils] ERROR - HexToBytes is writing too far! %d %d\n", static_cast<int>(written),
             static_cast<int>(capacity));
      fflush(stdout);
      break;
    }
    out[written++] = static_cast<uint8_t>(value);
    // A bad second digit ends the input after its first digit is stored: "1g22" gives the single
    // byte 1, and "22" is not read.
    if (i + 1 < hex.size() && HexValue(hex[i + 1]) < 0) break;
  }
  out[written] = 0;
  return static_cast<int>(written);
}

namespace {
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  // Built on the first call, with initialization that the language makes thread-safe. Characters
  // outside the alphabet keep the value 0, the same as 'A'.
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kBase64Alphabet[i])] = i;
    return t;
  }();

  if (text.size() % 4 != 0) {
    LogLine("[Extractor] Base64 deconding failed as input_length is not aligned\n");
    return std::nullopt;
  }
  size_t size = text.size() / 4 * 3;
  // Each trailing "=" stands for one byte that is not there: "QQ==" starts at 3, drops to 1, and
  // decodes to the byte 0x41. The push loop below stops at this size, which cuts off the filler
  // bits.
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  std::vector<uint8_t> out;
  out.reserve(size);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t triple = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      triple = (triple << 6) | (c == '=' ? 0 : table[static_cast<uint8_t>(c)]);
    }
    for (int shift = 16; shift >= 0 && out.size() < size; shift -= 8) {
      out.push_back(static_cast<uint8_t>(triple >> shift));
    }
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // The step through uint8_t stops bytes from 0x80 up from being sign-extended and spilling ones
  // into the neighbouring bits.
  auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kBase64Alphabet[(n >> shift) & 63];
  }
  // One or two bytes are left over. One gives two characters and "==", two give three and "=": "A"
  // becomes "QQ==".
  if (i < bytes.size()) {
    bool two = i + 1 < bytes.size();
    uint32_t n = at(i) << 16 | (two ? at(i + 1) << 8 : 0);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += two ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool LeavesFolder(std::string_view path) {
  if (!path.empty() && path.front() == '/') return true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool IsSafePathField(std::string_view field) {
  // The length 3 is given because the set itself contains a NUL, where a plain C string would end.
  // Any ".." is refused, even inside a name such as "1..2".
  return field.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         field.find("..") == std::string_view::npos;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // C0 and C1 could only start overlong forms, and F5 and above only values past U+10FFFF, so
    // they get length 0 like stray continuation bytes.
    int length = lead < 0x80                    ? 1
                 : lead >= 0xC2 && lead <= 0xDF ? 2
                 : lead >= 0xE0 && lead <= 0xEF ? 3
                 : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                : 0;
    char32_t code = length == 1   ? lead
                    : length == 2 ? lead & 0x1F
                    : length == 3 ? lead & 0x0F
                                  : lead & 0x07;
    // The length is checked before any continuation byte is read, so a sequence cut off by the end
    // of the text is not read past it.
    bool good = length > 0 && i + length <= text.size();
    for (int k = 1; good && k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      good = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Shortest form only, no surrogates, nothing past the last plane.
    if (good && ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
                 (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)) {
      good = false;
    }
    if (!good) {
      out.push_back(u'\uFFFD');
      // Only one byte is skipped, so a valid character after a broken lead survives: E2 41 gives
      // U+FFFD and then "A".
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      // U+1F600 leaves 0xF600 here; its upper bits 0x3D give D83D and its low ten bits 0x200 give
      // DE00.
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return out;
}

std::string ModifiedUtf8(std::string_view text) {
  std::string out;
  for (char16_t unit : Utf8ToUtf16(text)) {
    // Zero is sent on to the two-byte form, so the output holds no NUL byte. Surrogates fall to
    // the three-byte form: D83D becomes ED A0 BD.
    if (unit != 0 && unit < 0x80) {
      out.push_back(static_cast<char>(unit));
    } else if (unit < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
      out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
      out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
  }
  return out;
}

std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    // A backslash has no meaning inside single quotes, so the quoting is closed, an escaped quote
    // added, and the quoting opened again.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::optional<std::string> RunAndCapture(const std::string& commandLine) {
  platform::ChildOptions options;
  options.args = {"/bin/sh", "-c", commandLine};
  options.output = platform::ChildStream::kPipe;
  platform::Child child = platform::StartChild(options);
  if (!child.started()) return std::nullopt;
  // Read to the end, so the command never blocks on a full pipe; what
  // passes the limit is dropped as it arrives.
  std::string result;
  char piece[4096];
  for (;;) {
    ssize_t n = read(child.output(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t room = result.size() < 9999 ? 9999 - result.size() : 0;
    result.append(piece, std::min(static_cast<size_t>(n), room));
  }
  platform::WaitForChild(child.pid());
  while (!result.empty() &&
         (result.back() == '\n' || result.back() == '\r' || result.back() == ' ')) {
    result.pop_back();
  }
  return result;
}

}  // namespace qv
