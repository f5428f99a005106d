// The unarchiver on an uncompressed archive, extracting into a folder of
// its own; built twice, without and with a verification key (QV_FUZZ_KEY).
// Nested ".p2.l2" entries run the whole stage pipeline.
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "archive/unarchiver.h"
#include "common/helpers.h"
#include "fuzz/fuzz_support.h"
#include "integrity/signature.h"
#include "integrity/signing.h"
#include "stream/ring_buffer.h"

namespace {

#ifdef QV_FUZZ_KEY
constexpr const char* kName = "unarchiver_key";
#else
constexpr const char* kName = "unarchiver";
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
#ifdef QV_FUZZ_KEY
  std::string error;
  static qv::RsaKeyPtr key = qv::GenerateSigningKey(2048, &error);
  if (!key) {
    fprintf(stderr, "no signing key: %s\n", error.c_str());
    abort();
  }
  std::string hex = qv::PublicKeyHex(*key).value();
  std::vector<uint8_t> der(hex.size() / 2 + 2);
  int n = qv::HexToBytes(der, hex);
  qv::SetSignatureKey(qv::ImportPublicKey(der.data(), static_cast<size_t>(n)));
#endif
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& folder = qv::fuzz::FreshWorkFolder(kName);
  qv::SetUnpack200Path(folder + "/no-such-unpack200");
  // Room for the whole input, so no feeding thread is needed.
  auto input = qv::RingBuffer::Create(2, static_cast<int>(size) + 1);
  input->Write(data, static_cast<int>(size));
  input->Close();
  qv::fuzz::RunToEnd([&] { qv::ExtractArchive(*input, folder); });
  return 0;
}
