#include "archive/lzma_stage.h"

#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace qv {

namespace {

constexpr size_t kBlockSize = 51200;

// The most memory one stream's decoder may claim. The packager's largest
// dictionary is 64 MiB (preset 9); the decoder's own state adds well under
// 1 MiB. A header asking for more is refused by liblzma before anything is
// allocated, so a few hostile bytes cannot make us reserve gigabytes before
// the archive's signature is ever checked.
constexpr uint64_t kDecoderMemoryLimit = 65 * 1024 * 1024;

const char* InitErrorText(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      return "Memory allocation failed";
    case LZMA_OPTIONS_ERROR:
      return "Unsupported decompressor flags";
    default:
      return "Unknown error, possibly a bug";
  }
}

// Hands a decoded block over in quarters: a whole block could only be
// written once half the output buffer is free, a quarter fits as soon as a
// quarter is, so the decoder goes on while the consumer is still catching
// up. The consumer sees the same bytes in the same order.
void WriteInPieces(RingBuffer& output, const uint8_t* bytes, size_t count) {
  constexpr size_t kPiece = kBlockSize / 4;
  for (size_t done = 0; done < count; done += kPiece) {
    output.Write(bytes + done, static_cast<int>(std::min(kPiece, count - done)));
  }
}

// Ends the decoder on every way out of DecompressStream.
struct DecoderGuard {
  lzma_stream* stream;
  ~DecoderGuard() { lzma_end(stream); }
};

}  // namespace

int DecompressStream(RingBuffer& input, RingBuffer& output) {
  lzma_stream stream = LZMA_STREAM_INIT;
  // No flags: exactly one stream, no check warnings. Past the memory limit
  // lzma_code gives LZMA_MEMLIMIT_ERROR, which ends the stream as bad data.
  lzma_ret ret = lzma_auto_decoder(&stream, kDecoderMemoryLimit, 0);
  if (ret != LZMA_OK) {
    fprintf(stderr, "Error initializing the decoder: %s (error code %u)\n", InitErrorText(ret),
            static_cast<unsigned>(ret));
    output.Close();
    return 1;
  }
  DecoderGuard guard{&stream};
  std::vector<uint8_t> in(kBlockSize);
  std::vector<uint8_t> out(kBlockSize);

  bool ended = false;
  while (!ended) {
    int got = input.Read(in.data(), static_cast<int>(in.size()));
    if (got <= 0) break;
    stream.next_in = in.data();
    stream.avail_in = static_cast<size_t>(got);
    // The decoder is never asked to finish: a stream cut short simply stops
    // here when the input ends, with everything decoded so far delivered.
    do {
      stream.next_out = out.data();
      stream.avail_out = out.size();
      ret = lzma_code(&stream, LZMA_RUN);
      if (ret >= 2) {
        fprintf(stderr, "lzma_code failed: %d", static_cast<int>(ret));
        fflush(stderr);
        output.Close();
        return 1;
      }
      // A refused write means the consumer has stopped; keep decoding so
      // the producer of the input is never left waiting.
      WriteInPieces(output, out.data(), out.size() - stream.avail_out);
      ended = ret == LZMA_STREAM_END;
    } while (!ended && stream.avail_in > 0);
  }
  output.Close();
  return 0;
}

}  // namespace qv
