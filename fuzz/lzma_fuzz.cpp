// The LZMA stage on .xz and .lzma input, with a consumer that keeps only a
// little of the output and then stops, as the unarchiver may.
#include <cstdint>
#include <thread>

#include "archive/lzma_stage.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = qv::RingBuffer::Create(1, static_cast<int>(size) + 1);
  input->Write(data, static_cast<int>(size));
  input->Close();
  auto output = qv::RingBuffer::Create(2, 102400);
  std::thread consumer([&] {
    std::vector<uint8_t> block(65536);
    size_t taken = 0;
    for (int n; (n = output->Read(block.data(), static_cast<int>(block.size()))) > 0;) {
      taken += static_cast<size_t>(n);
      if (taken > (4u << 20)) break;
    }
    output->Close();
  });
  qv::DecompressStream(*input, *output);
  consumer.join();
  return 0;
}
