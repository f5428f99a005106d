// packager extract: extracts an archive from a file or an http(s) URL with
// the wrapper's own pipelines and verification, narrating the run log on
// standard output. Status 0 when extracted and verified, 1 otherwise.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/lzma_stage.h"
#include "archive/ring_buffer.h"
#include "archive/streamer.h"
#include "archive/unarchiver.h"
#include "common/fs.h"
#include "common/helpers.h"
#include "integrity/signature.h"
#include "integrity/signing.h"
#include "packager/command.h"
#include "packager/command_args.h"

namespace qv::packager {

namespace {

constexpr const char* kUsage =
    "packager extract [--public FILE] [--unpack200 TOOL] [--threads N] SOURCE DIR";

bool IsUrl(const std::string& source) {
  return source.rfind("http://", 0) == 0 || source.rfind("https://", 0) == 0;
}

// Feeds the file into a nested-archive-sized buffer, as the wrapper's own
// extract test does, and waits for both stages.
bool ExtractFile(const std::string& path, const std::string& dir) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "rb"), fclose);
  if (!file) {
    fprintf(stderr, "packager extract: cannot open %s\n", path.c_str());
    return false;
  }
  auto compressed = RingBuffer::Create(5, 1048576);
  ExtractHandle handle = StartExtractStream(compressed, dir);
  std::vector<char> block(262144);
  for (size_t n; (n = fread(block.data(), 1, block.size(), file.get())) > 0;) {
    // Refused once the stages have stopped reading; the rest is not needed.
    if (compressed->Write(block.data(), static_cast<int>(n)) < 0) break;
  }
  compressed->Close();
  return WaitForExtractStream(handle) == 0;
}

int RunExtract(int argc, char** argv) {
  std::string publicKey, unpack200, source, dir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--public" && i + 1 < argc) {
      publicKey = argv[++i];
    } else if (arg == "--unpack200" && i + 1 < argc) {
      unpack200 = argv[++i];
    } else if (arg == "--threads" && i + 1 < argc) {
      // Decoding threads; the wrapper uses every core.
      std::optional<long> threads = ParseNumber(argv[++i], 1, 1024);
      if (!threads) {
        fprintf(stderr, "packager extract: --threads needs 1 to 1024\n");
        return 2;
      }
      SetDecoderThreads(static_cast<int>(*threads));
    } else if (!arg.empty() && arg[0] != '-' && source.empty()) {
      source = arg;
    } else if (!arg.empty() && arg[0] != '-' && dir.empty()) {
      dir = arg;
    } else {
      fprintf(stderr, "usage: %s\n", kUsage);
      return 2;
    }
  }
  if (source.empty() || dir.empty()) {
    fprintf(stderr, "usage: %s\n", kUsage);
    return 2;
  }
  if (!publicKey.empty()) {
    std::string error;
    std::optional<std::string> hex = ReadPublicKeyFile(publicKey, &error);
    if (!hex) {
      fprintf(stderr, "packager extract: %s\n", error.c_str());
      return 1;
    }
    std::vector<uint8_t> der(hex->size() / 2 + 2);
    int count = HexToBytes(der, *hex);
    RsaKeyPtr key = ImportPublicKey(der.data(), static_cast<size_t>(count));
    if (!key) return 1;
    SetSignatureKey(std::move(key));
  }
  if (EnsureFolder(dir) != 0) {
    fprintf(stderr, "packager extract: cannot create %s\n", dir.c_str());
    return 1;
  }
  // A runtime archive brings its own tool; that is where the wrapper looks.
  SetUnpack200Path(unpack200.empty() ? PathJoin(AbsolutePath(dir), {"Contents/Home/bin/unpack200"})
                                     : AbsolutePath(unpack200));
  bool ok = IsUrl(source) ? DownloadAndExtract(source, dir) : ExtractFile(source, dir);
  return ok ? 0 : 1;
}

}  // namespace

QV_PACKAGER_COMMAND(extract, "extract", kUsage,
                    "extract and verify an archive from a file or an http(s) URL", RunExtract);

}  // namespace qv::packager
