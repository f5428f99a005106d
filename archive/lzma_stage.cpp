#include "archive/lzma_stage.h"

#include <lzma.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

namespace qv {

namespace {

constexpr size_t kBlockSize = kLargestDecodedWrite;

// The most memory one stream's decoder may claim. The packager's largest
// dictionary is 64 MiB (preset 9); the decoder's own state adds well under
// 1 MiB. A header asking for more is refused by liblzma before anything is
// allocated, so a few hostile bytes cannot make us reserve gigabytes before
// the archive's signature is ever checked.
constexpr uint64_t kDecoderMemoryLimit = 65 * 1024 * 1024;

// .xz streams start with this byte; anything else goes to the
// single-threaded decoder that tells .lzma (and lzip) apart.
constexpr uint8_t kXzMagicFirstByte = 0xFD;

std::atomic<int> gDecoderThreads{0};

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

// Follows the block headers of an .xz stream as its bytes go by, so that a
// block whose filters need more than kDecoderMemoryLimit is refused before
// the threaded decoder, whose only hard limit is the whole budget, sees a
// byte of it. It follows blocks that state their compressed size (all
// that the packager writes); after one that does not it can no longer
// tell where the next begins, and the budget alone bounds the rest.
class XzBlockWatch {
 public:
  // False when a block needs too much memory.
  bool Take(const uint8_t* bytes, size_t count) {
    while (count > 0 && phase_ != Phase::kDone) {
      if (phase_ == Phase::kSkip) {
        uint64_t n = std::min<uint64_t>(skip_, count);
        skip_ -= n;
        bytes += n;
        count -= static_cast<size_t>(n);
        if (skip_ == 0) {
          phase_ = Phase::kHeader;
          want_ = 1;
        }
        continue;
      }
      size_t n = std::min(count, want_ - held_.size());
      held_.insert(held_.end(), bytes, bytes + n);
      bytes += n;
      count -= n;
      if (held_.size() < want_) continue;
      if (!Step()) return false;
    }
    return true;
  }

 private:
  enum class Phase { kStreamHeader, kHeader, kSkip, kDone };

  // One whole piece is held: the stream header, a header's size byte, or
  // a whole block header.
  bool Step() {
    if (phase_ == Phase::kStreamHeader) {
      lzma_stream_flags flags;
      if (lzma_stream_header_decode(&flags, held_.data()) != LZMA_OK) {
        phase_ = Phase::kDone;  // the decoder reports what is wrong
        return true;
      }
      check_ = flags.check;
      phase_ = Phase::kHeader;
      want_ = 1;
      held_.clear();
      return true;
    }
    if (want_ == 1) {
      if (held_[0] == 0x00) {  // the index: no more blocks
        phase_ = Phase::kDone;
        return true;
      }
      want_ = lzma_block_header_size_decode(held_[0]);
      return true;
    }
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = check_;
    block.filters = filters;
    block.header_size = static_cast<uint32_t>(held_.size());
    lzma_ret decoded = lzma_block_header_decode(&block, nullptr, held_.data());
    held_.clear();
    if (decoded != LZMA_OK) {
      phase_ = Phase::kDone;  // the decoder reports what is wrong
      return true;
    }
    uint64_t need = lzma_raw_decoder_memusage(filters);
    lzma_filters_free(filters, nullptr);
    if (need > kDecoderMemoryLimit) return false;
    if (block.compressed_size == LZMA_VLI_UNKNOWN) {
      phase_ = Phase::kDone;
      return true;
    }
    // The data, its padding to four bytes, then the check.
    skip_ = ((block.compressed_size + 3) & ~uint64_t{3}) + lzma_check_size(check_);
    phase_ = skip_ > 0 ? Phase::kSkip : Phase::kHeader;
    want_ = 1;
    return true;
  }

  Phase phase_ = Phase::kStreamHeader;
  size_t want_ = LZMA_STREAM_HEADER_SIZE;
  std::vector<uint8_t> held_;
  uint64_t skip_ = 0;
  lzma_check check_ = LZMA_CHECK_NONE;
};

// The decoder's memory. Large pieces (dictionaries, a block's decoded and
// compressed bytes) are mapped from the system and unmapped when freed.
// Through malloc they were not: after the first large free malloc serves
// pieces of that size from its heap and keeps them, so an extraction of a
// 1 GiB archive on 15 threads held 360 MiB where the decoder's budget was
// 256 MiB (281 MiB this way, no slower). Small pieces go to malloc. Each
// piece starts with a header that says which way it came, and its size.
// Under AddressSanitizer (the sanitizer builds and the fuzzers) every piece
// goes to malloc, so that the sanitizer's allocator, and the fuzzers' limit
// on one allocation, see the decoder's memory too.
#if defined(__SANITIZE_ADDRESS__)
#define QV_DECODER_MALLOC_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_DECODER_MALLOC_ONLY 1
#endif
#endif
#ifdef QV_DECODER_MALLOC_ONLY
constexpr size_t kMappedPieceBytes = SIZE_MAX;
#else
constexpr size_t kMappedPieceBytes = 1 << 20;
#endif

// The most memory the threaded .xz decoder may use in all: a worker holds a
// block's dictionary, its compressed bytes and its decoded bytes (about
// 24 MiB for the packager's 12 MiB blocks, 43 MiB for the 24 MiB blocks of
// `xz -T`), so this lets 24 or 15 workers run: with the 256 MiB it was, six
// decoded xz's blocks on a machine of 15 cores, and the budget, not the
// decoder, set the pace. Past it liblzma runs fewer workers, never more
// memory; a quarter of the machine's memory is the ceiling on small
// machines, as it is for xz itself.
// Under AddressSanitizer every piece is one malloc, which the fuzzers
// hold to 256 MiB each: there a block stating a larger size goes to the
// single-threaded decoder, as it does past the budget anywhere.
#ifdef QV_DECODER_MALLOC_ONLY
constexpr uint64_t kThreadedDecoderBudget = 256 * 1024 * 1024;
#else
constexpr uint64_t kThreadedDecoderBudget = 1024ull * 1024 * 1024;
#endif

constexpr size_t kPieceHeader = 64;  // keeps every piece 64-byte aligned

struct PieceHeader {
  size_t bytes;  // with the header
  bool mapped;
};
static_assert(sizeof(PieceHeader) <= kPieceHeader);

void* DecoderAlloc(void*, size_t count, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes) ||
      __builtin_add_overflow(bytes, kPieceHeader, &bytes)) {
    return nullptr;
  }
  void* base;
  bool mapped = bytes >= kMappedPieceBytes;
  if (mapped) {
    base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
  } else {
    base = aligned_alloc(kPieceHeader, (bytes + kPieceHeader - 1) / kPieceHeader * kPieceHeader);
    if (!base) return nullptr;
  }
  new (base) PieceHeader{bytes, mapped};
  return static_cast<uint8_t*>(base) + kPieceHeader;
}

void DecoderFree(void*, void* piece) {
  if (!piece) return;
  void* base = static_cast<uint8_t*>(piece) - kPieceHeader;
  PieceHeader header = *static_cast<PieceHeader*>(base);
  if (header.mapped) {
    munmap(base, header.bytes);
  } else {
    free(base);
  }
}

const lzma_allocator kDecoderAllocator = {DecoderAlloc, DecoderFree, nullptr};

// Sets up the decoder for a stream whose first byte is `first`: the
// threaded one for .xz when more than one thread may run (`threaded` says
// so), else the single-threaded one that tells the formats apart. The
// threaded decoder decodes a block that does not state its sizes (a
// single-block stream) on its own, as the single-threaded one would.
lzma_ret InitDecoder(lzma_stream& stream, uint8_t first, int decoderThreads, bool& threaded) {
  stream.allocator = &kDecoderAllocator;
  uint32_t threads = static_cast<uint32_t>(decoderThreads > 0 ? decoderThreads : DecoderThreads());
  threaded = first == kXzMagicFirstByte && threads > 1;
  if (!threaded) return lzma_auto_decoder(&stream, kDecoderMemoryLimit, 0);
  lzma_mt mt = {};
  mt.flags = 0;  // exactly one stream, no check warnings
  mt.threads = threads;
  // No timeout: lzma_code returns once the input is taken or the output
  // is full, as the single-threaded decoder does.
  mt.timeout = 0;
  uint64_t budget = kThreadedDecoderBudget;
  uint64_t physical = lzma_physmem();
  if (physical > 0) budget = std::min(budget, std::max(physical / 4, kDecoderMemoryLimit));
  mt.memlimit_threading = budget;
  mt.memlimit_stop = budget;
  return lzma_stream_decoder_mt(&stream, &mt);
}

}  // namespace

void SetDecoderThreads(int threads) {
  gDecoderThreads = std::max(threads, 0);
}

int DecoderThreads() {
  int threads = gDecoderThreads;
  if (threads > 0) return threads;
  return std::max<int>(static_cast<int>(lzma_cputhreads()), 1);
}

int DecompressStream(RingBuffer& input, RingBuffer& output, int threads) {
  std::vector<uint8_t> in(kBlockSize);
  std::vector<uint8_t> out(kBlockSize);
  // The first byte tells which decoder the stream needs.
  int got = input.Read(in.data(), static_cast<int>(in.size()));
  if (got <= 0) {
    // No stream at all is not a whole one either.
    output.Fail();
    return 0;
  }
  lzma_stream stream = LZMA_STREAM_INIT;
  bool xz = in[0] == kXzMagicFirstByte;
  bool threaded = false;
  // No flags: exactly one stream, no check warnings. Past the memory limit
  // lzma_code gives LZMA_MEMLIMIT_ERROR, which ends the stream as bad data.
  lzma_ret ret = InitDecoder(stream, in[0], threads, threaded);
  if (ret != LZMA_OK) {
    fprintf(stderr, "Error initializing the decoder: %s (error code %u)\n", InitErrorText(ret),
            static_cast<unsigned>(ret));
    output.Fail();
    return 1;
  }
  DecoderGuard guard{&stream};
  XzBlockWatch watch;
  auto fail = [&output](int code) {
    fprintf(stderr, "lzma_code failed: %d", code);
    fflush(stderr);
    output.Fail();
    return 1;
  };

  lzma_action action = LZMA_RUN;
  for (;;) {
    if (got > 0) {
      if (xz && !watch.Take(in.data(), static_cast<size_t>(got))) return fail(LZMA_MEMLIMIT_ERROR);
      stream.next_in = in.data();
      stream.avail_in = static_cast<size_t>(got);
    } else if (threaded) {
      // The input has ended without the stream's end: the workers still
      // hold what they decoded of the blocks that arrived, and finishing
      // hands it over up to the cut.
      action = LZMA_FINISH;
    } else {
      // The single-threaded decoder has delivered everything up to the cut.
      break;
    }
    do {
      stream.next_out = out.data();
      stream.avail_out = out.size();
      ret = lzma_code(&stream, action);
      size_t produced = out.size() - stream.avail_out;
      if (ret == LZMA_BUF_ERROR && action == LZMA_FINISH) {
        // Nothing more to come from a stream cut short.
        WriteInPieces(output, out.data(), produced);
        output.Fail();
        return 0;
      }
      if (ret >= 2) return fail(static_cast<int>(ret));
      // A refused write means the consumer has stopped; keep decoding so
      // the producer of the input is never left waiting.
      WriteInPieces(output, out.data(), produced);
      if (ret == LZMA_STREAM_END) {
        output.Close();
        return 0;
      }
    } while (action == LZMA_FINISH || stream.avail_in > 0);
    got = input.Read(in.data(), static_cast<int>(in.size()));
  }
  // Input that ended before the stream did (a cut download, a short tail):
  // what was decoded stays readable, but the consumer learns that the
  // stream is not whole.
  output.Fail();
  return 0;
}

}  // namespace qv
