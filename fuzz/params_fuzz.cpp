// The params file: the marker scan, then the count and the pairs read from
// its file stream, whose capacity must let every legal value through.
#include <cstdint>
#include <cstdio>

#include "config/tail.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = qv::fuzz::OpenBytes(data, size);
  if (!file) return 0;
  std::array<uint8_t, 64> marker = qv::ParamsMarker();
  if (!qv::FindMarker(file, marker, "Params")) {
    fclose(file);
    return 0;
  }
  std::shared_ptr<qv::RingBuffer> params = qv::OpenFileStream(file, 200000);
  qv::ReadParams(*params);
  params->Close();
  return 0;
}
