// The LZMA compression of the packager's archives: .xz in blocks that
// decoders can take on several threads, or the legacy .lzma format.
//
// Everything here runs on the calling thread (the encoder's own threads
// aside) and reports failure through results; nothing is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace qv::packager {

// Receives bytes in order; false stops the writer.
using ByteSink = std::function<bool(std::span<const uint8_t>)>;

enum class Compression { kXz, kLzma };

// The most uncompressed bytes per .xz block. Measured at preset 6 against
// one block: 12 MiB blocks grow a 274 MiB archive of class files, jars,
// libraries and text by 1.5 % (8 MiB: 2.2 %), and 8 MiB blocks already grow
// a 67 MiB runtime's by 1.5 % and a 262 MiB JDK's by 1.0 %; each block needs
// about 24 MiB of decoder memory, so ten decode side by side within 256 MiB.
// The smaller blocks the Compressor makes at the start (see CompressWindow)
// grow the test runtime's archive by 1.8 % and the 274 MiB one by 1.3 %
// more; those for compressed data change little.
inline constexpr uint64_t kXzBlockBytes = 12 << 20;

// A liblzma encoder between a writer and a sink: .xz (CRC64 check) as
// independent blocks of at most kXzBlockBytes that state their sizes
// (smaller at the start of the stream, and a quarter of that for
// incompressible data, which is slower to decode), so that
// decoders can take them on several threads (any .xz decoder reads them as
// one stream), or the legacy .lzma format (one thread); at the given
// preset, with the dictionary no larger than a block. `threads` encoder
// threads, 0 for every core, fewer when they would need more than a quarter
// of the machine's memory; the bytes are the same for any count.
class Compressor {
 public:
  Compressor(Compression format, ByteSink sink, int preset = 6, int threads = 0);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  bool Write(std::span<const uint8_t> bytes);
  // Ends the compressed stream. False when the encoder failed at any point.
  bool Finish();
  ByteSink AsSink() {
    return [this](std::span<const uint8_t> bytes) { return Write(bytes); };
  }

 private:
  bool Run(const uint8_t* bytes, size_t count, int action);
  // Hands the staged window to the encoder, ending the block first where
  // the window would take it past its decoding cost.
  bool CompressWindow();

  struct State;
  std::unique_ptr<State> state_;
  ByteSink sink_;
  bool ok_ = true;
};

// The whole of `bytes`, compressed on the calling thread, .xz as a single
// block without stated sizes (as archives were written before blocks): for
// tests and small data.
std::vector<uint8_t> Compress(std::span<const uint8_t> bytes, Compression format, int preset = 6);

}  // namespace qv::packager
