// The input of the downloader harness, shared with make_seeds: what an
// earlier run kept, then the server's answers in request order.
//
//   byte 0: bit 0 set: an earlier run kept the first 8 * byte 1 bytes
//           (at least 1) of a file of 8 * byte 1 + byte 2 + 1 bytes under
//           the validator "\"v\"";
//   then the answers, each ending at kAnswerEnd (the last one at the end of
//   the input). An answer's first byte says how its connection ends once
//   the rest has been sent as it is: 'r' by a reset, anything else by an
//   orderly close. A request beyond the answers gets its connection closed
//   with nothing sent.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fuzz {

constexpr std::string_view kAnswerEnd = "\n#next\n";

struct DownloaderInput {
  bool kept = false;
  size_t keptBytes = 0;
  size_t total = 0;                  // the kept file's size
  std::vector<std::string> answers;  // each with its leading byte
};

inline DownloaderInput ParseDownloaderInput(const uint8_t* data, size_t size) {
  DownloaderInput input;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.size() >= 3) {
    input.kept = (bytes[0] & 1) != 0;
    input.keptBytes = std::max<size_t>(1, 8 * static_cast<uint8_t>(bytes[1]));
    input.total = input.keptBytes + static_cast<uint8_t>(bytes[2]) + 1;
    bytes.remove_prefix(3);
  } else {
    bytes = {};
  }
  while (!bytes.empty()) {
    size_t end = bytes.find(kAnswerEnd);
    input.answers.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + kAnswerEnd.size());
  }
  return input;
}

inline std::string DownloaderInputBytes(const DownloaderInput& input) {
  std::string bytes;
  bytes += static_cast<char>(input.kept ? 1 : 0);
  bytes += static_cast<char>(input.keptBytes / 8);
  bytes += static_cast<char>(input.total - input.keptBytes - 1);
  for (size_t i = 0; i < input.answers.size(); ++i) {
    if (i > 0) bytes += kAnswerEnd;
    bytes += input.answers[i];
  }
  return bytes;
}

}  // namespace qv::fuzz
