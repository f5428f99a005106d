// The field readers against a producer on another thread: the first two
// bytes choose a field limit and a write size, the buffer gets the capacity
// the capacity rule asks for, and fields are read until the stream ends.
// A limit and block pair that could stall shows as a timeout.
#include <algorithm>
#include <cstdint>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "stream/ring_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int limit = 1 + data[0] % 64;
  int block = 1 + data[1] % 97;
  data += 2;
  size -= 2;
  // Number fields have a limit of their own (40).
  auto buffer = qv::RingBuffer::Create(1, qv::FieldStreamCapacity(std::max(limit, 40), block));
  std::thread producer([&] {
    for (size_t done = 0; done < size;) {
      int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(block), size - done));
      if (buffer->Write(data + done, n) < 0) break;
      done += static_cast<size_t>(n);
    }
    buffer->Close();
  });
  qv::PendingFields pending;
  for (int i = 0;; ++i) {
    bool more = i % 3 == 2 ? qv::ReadNumberField(*buffer, "Number", &pending) != -1
                           : qv::ReadField(*buffer, "Text", limit, &pending).has_value();
    if (!more) break;
    if (pending.fields().size() > 8) pending.Discard();
  }
  buffer->Close();
  producer.join();
  return 0;
}
