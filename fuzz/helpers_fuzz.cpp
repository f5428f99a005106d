// The text helpers that take outside input: Base64 (the splash image
// property), hex (the public key and signatures), version folder names,
// path fields and the UTF-8 conversions used for Java.
#include <cstdint>
#include <string_view>

#include "common/fs.h"
#include "common/helpers.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (std::optional<std::vector<uint8_t>> decoded = qv::Base64Decode(text)) {
    std::string bytes(decoded->begin(), decoded->end());
    if (qv::Base64Decode(qv::Base64Encode(bytes)) != decoded) abort();
  }
  std::vector<uint8_t> out(size / 2 + 2);
  int n = qv::HexToBytes(out, text);
  if (n < 0 || static_cast<size_t>(n) > out.size()) abort();
  qv::FolderVersion(text);
  qv::IsSafePathField(text);
  qv::SplitString(text, ':');
  qv::Utf8ToUtf16(text);
  qv::ModifiedUtf8(text);
  return 0;
}
