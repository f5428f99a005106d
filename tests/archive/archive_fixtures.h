// Helpers shared by the archive tests: archives built with the packaging
// tool's own writer, a test signing key, and a folder listing to compare.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/helpers.h"
#include "integrity/signature.h"
#include "integrity/signing.h"
#include "packager/archive/archive_writer.h"
#include "stream/ring_buffer.h"

namespace qv::testing {

// One signing key for the whole test program (2048 bits keeps it quick).
inline const rsa_key& TestKey() {
  static RsaKeyPtr key = [] {
    std::string error;
    RsaKeyPtr k = GenerateSigningKey(2048, &error);
    if (!k) abort();
    return k;
  }();
  return *key;
}

// Makes the test key the process-wide verification key, or clears it.
inline void UseVerificationKey(bool present) {
  if (!present) {
    SetSignatureKey(nullptr);
    return;
  }
  std::string hex = PublicKeyHex(TestKey()).value();
  std::vector<uint8_t> der(hex.size() / 2 + 2);
  int n = HexToBytes(der, hex);
  SetSignatureKey(ImportPublicKey(der.data(), static_cast<size_t>(n)));
}

// The uncompressed bytes of an archive that `build` writes.
inline std::string Archive(const std::function<void(packager::ArchiveWriter&)>& build) {
  std::string bytes;
  packager::ArchiveWriter writer([&](std::span<const uint8_t> piece) {
    bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  });
  build(writer);
  return bytes;
}

inline std::string Signed(const std::function<void(packager::ArchiveWriter&)>& build) {
  return Archive([&](packager::ArchiveWriter& w) {
    build(w);
    std::string error;
    if (!w.Sign(TestKey(), &error)) abort();
  });
}

inline std::string Compressed(const std::string& bytes,
                              packager::Compression format = packager::Compression::kXz) {
  std::vector<uint8_t> out =
      packager::Compress({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, format);
  return {out.begin(), out.end()};
}

// Writes `bytes` into `buffer` from a thread of its own, in pieces, then
// closes it. Join before the buffer goes away.
inline std::thread Feed(std::shared_ptr<RingBuffer> buffer, std::string bytes) {
  return std::thread([buffer, bytes = std::move(bytes)] {
    for (size_t done = 0; done < bytes.size();) {
      int piece = static_cast<int>(std::min<size_t>(bytes.size() - done, 40000));
      if (buffer->Write(bytes.data() + done, piece) < 0) break;
      done += static_cast<size_t>(piece);
    }
    buffer->Close();
  });
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every entry below `folder`, sorted: "name/" for folders, "name=content"
// for files.
inline std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), folder).string();
    if (it->is_directory()) {
      out.push_back(rel + "/");
    } else {
      out.push_back(rel + "=" + ReadWhole(it->path().string()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qv::testing
