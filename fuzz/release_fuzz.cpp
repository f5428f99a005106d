// The release file: its records as the reader takes them from a body, and
// the whole file with its signature checked against a key of the harness's
// own (so that only the bounding and the signature line's reading run on a
// file the key did not sign).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "integrity/signing.h"
#include "update/release_file.h"

namespace {

qv::RsaKeyPtr gKey;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string error;
  gKey = qv::GenerateSigningKey(1040, &error);
  if (!gKey) {
    fprintf(stderr, "no signing key: %s\n", error.c_str());
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qv::update::Release release;
  std::string error;
  if (qv::update::ParseReleaseBody(bytes, release, error)) {
    // What reads back must write again as the same text.
    std::string again = qv::update::ReleaseBody(release, error);
    if (again != bytes) abort();
  }
  qv::update::ReadRelease({data, size}, gKey.get(), release, error);
  return 0;
}
