// The URL listener's reading of a connection: the input arrives in pieces
// (the first byte sets their size) and complete lines are taken as URLs.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/url_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = 1 + data[0] * 257u;
  std::string pending;
  for (size_t at = 1; at < size; at += piece) {
    pending.append(reinterpret_cast<const char*>(data + at), std::min(piece, size - at));
    qv::platform::UrlLines lines = qv::platform::TakeUrlLines(pending);
    for (const std::string& url : lines.urls) {
      if (url.empty() || url.size() > qv::platform::kMaxUrlLine ||
          url.find('\n') != std::string::npos) {
        abort();
      }
    }
    if (lines.tooLong) break;
    if (pending.find('\n') != std::string::npos) abort();
  }
  return 0;
}
