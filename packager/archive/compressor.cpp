#include "packager/archive/compressor.h"

#include <lzma.h>

#include <algorithm>
#include <cmath>

namespace qv::packager {

// Far above any machine's cores and within what liblzma accepts.
constexpr uint64_t kMaxEncoderThreads = 1024;

struct Compressor::State {
  lzma_stream stream = LZMA_STREAM_INIT;
  std::vector<uint8_t> out = std::vector<uint8_t>(1 << 16);
  bool xz = false;
  // .xz only: the input not yet handed to the encoder, up to one window.
  std::vector<uint8_t> window;
  uint64_t blockBytes = 0;  // in the current block
  uint64_t blockCost = 0;   // its decoding cost, in plain bytes' worth
  int blocksEnded = 0;
};

namespace {

// Input is weighed in windows of this many bytes. A divisor of the block
// size, so that the encoder's own block ends fall on window ends.
constexpr size_t kCostWindow = 65536;
static_assert(kXzBlockBytes % kCostWindow == 0);

// The first block's limit; each next block's limit is one more such step
// (0.5, 1, 1.5 ... MiB) up to kXzBlockBytes, reached at the 24th block.
constexpr uint64_t kFirstXzBlockBytes = 512 << 10;
constexpr int kRampedBlocks = static_cast<int>(kXzBlockBytes / kFirstXzBlockBytes);
static_assert(kXzBlockBytes % kFirstXzBlockBytes == 0);
static_assert(kFirstXzBlockBytes % kCostWindow == 0);

// True for a window whose bytes are spread nearly evenly over all 256
// values (an order-0 entropy above 7.5 bits per byte): data that is already
// compressed (jars, zips, images). Measured on a runtime's files: jars
// give 7.6 to 8, class files, libraries and text 2.5 to 6.2.
bool LooksIncompressible(const uint8_t* bytes, size_t count) {
  uint32_t counts[256] = {};
  for (size_t i = 0; i < count; ++i) ++counts[bytes[i]];
  double n = static_cast<double>(count);
  double sum = 0;
  for (uint32_t c : counts) {
    if (c != 0) sum += c * std::log2(static_cast<double>(c));
  }
  double bitsPerByte = std::log2(n) - sum / n;
  return bitsPerByte > 7.5;
}

}  // namespace

Compressor::Compressor(Compression format, ByteSink sink, int preset, int threads)
    : state_(std::make_unique<State>()), sink_(std::move(sink)) {
  lzma_ret ret;
  if (format == Compression::kXz) {
    lzma_options_lzma options;
    ret = lzma_lzma_preset(&options, static_cast<uint32_t>(preset)) ? LZMA_OPTIONS_ERROR : LZMA_OK;
    // A dictionary larger than a block is never used, but every decoder
    // thread would reserve it.
    options.dict_size = static_cast<uint32_t>(std::min<uint64_t>(options.dict_size, kXzBlockBytes));
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_mt mt = {};
    mt.block_size = kXzBlockBytes;
    mt.filters = filters;
    mt.check = LZMA_CHECK_CRC64;
    uint64_t wanted = threads > 0 ? static_cast<uint64_t>(threads) : lzma_cputhreads();
    // Every encoder thread holds about three blocks and its match finder;
    // as xz does, stay within a quarter of the machine's memory by using
    // fewer threads (the bytes written are the same for any count).
    mt.threads = 1;
    uint64_t perThread = lzma_stream_encoder_mt_memusage(&mt);
    uint64_t budget = lzma_physmem() / 4;
    if (budget > 0 && perThread > 0 && perThread != UINT64_MAX) {
      wanted = std::min(wanted, budget / perThread);
    }
    mt.threads = static_cast<uint32_t>(std::clamp<uint64_t>(wanted, 1, kMaxEncoderThreads));
    if (ret == LZMA_OK) ret = lzma_stream_encoder_mt(&state_->stream, &mt);
    state_->xz = true;
    state_->window.reserve(kCostWindow);
  } else {
    lzma_options_lzma options;
    ret = lzma_lzma_preset(&options, static_cast<uint32_t>(preset)) ? LZMA_OPTIONS_ERROR : LZMA_OK;
    if (ret == LZMA_OK) ret = lzma_alone_encoder(&state_->stream, &options);
  }
  ok_ = ret == LZMA_OK;
}

Compressor::~Compressor() {
  lzma_end(&state_->stream);
}

bool Compressor::Run(const uint8_t* bytes, size_t count, int action) {
  if (!ok_) return false;
  lzma_stream& s = state_->stream;
  s.next_in = bytes;
  s.avail_in = count;
  for (;;) {
    s.next_out = state_->out.data();
    s.avail_out = state_->out.size();
    lzma_ret ret = lzma_code(&s, static_cast<lzma_action>(action));
    size_t produced = state_->out.size() - s.avail_out;
    if (produced > 0 && !sink_({state_->out.data(), produced})) return ok_ = false;
    if (ret == LZMA_STREAM_END) return true;
    if (ret != LZMA_OK) return ok_ = false;
    if (action == LZMA_RUN && s.avail_in == 0) return true;
  }
}

bool Compressor::Write(std::span<const uint8_t> bytes) {
  if (bytes.empty() || !ok_) return ok_;
  if (!state_->xz) return Run(bytes.data(), bytes.size(), LZMA_RUN);
  std::vector<uint8_t>& window = state_->window;
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), kCostWindow - window.size());
    window.insert(window.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (window.size() == kCostWindow && !CompressWindow()) return false;
  }
  return true;
}

// Blocks are decoded side by side but handed over in order, so a block that
// is slow to decode holds up everything behind it:
// - Incompressible data decodes about four times slower per byte than class
//   files or libraries (nearly every byte a literal): a block of 12 MiB of
//   jars took 0.75 s where a block of class files took 0.2 s. Each block
//   therefore ends at its limit of plain data's worth, an incompressible
//   byte counting as four: the jars of a runtime go in blocks of 3 MiB.
//   That costs nothing in size, as such data gains nothing from a larger
//   dictionary.
// - Nothing can be checked or written before the first block comes out,
//   and one thread decodes it while the others wait behind it; blocks of
//   one size started side by side also end side by side, so the hash waits
//   for each such wave and then has all of it to do at once. So the limits
//   grow in even steps from kFirstXzBlockBytes: the first blocks end one
//   after the other, and so do the blocks the threads take after them.
//   Measured on the 67 MiB test runtime against limits that doubled (0.5,
//   1, 2, 4, 8, 12 MiB): extraction took 29 % less on 15 threads, 14 % on 8
//   and 13 % on 4, for 1.8 % more archive (steps of 1 MiB: 17 %, 0 % and
//   10 %, for 0.8 %). A 274 MiB archive of a JDK's files took the same time
//   either way: the decoder alone ("xz -dc -T15", written nowhere) takes
//   1.2 times our Keccak-256 over its bytes, and the hash then has the
//   blocks that end last to do.
bool Compressor::CompressWindow() {
  State& s = *state_;
  if (s.window.empty()) return true;
  constexpr uint64_t kIncompressibleWeight = 4;
  uint64_t cost = s.window.size();
  if (LooksIncompressible(s.window.data(), s.window.size())) cost *= kIncompressibleWeight;
  uint64_t limit = kXzBlockBytes;
  if (s.blocksEnded < kRampedBlocks) {
    limit = std::min(limit, kFirstXzBlockBytes * static_cast<uint64_t>(s.blocksEnded + 1));
  }
  if (s.blockBytes > 0 && s.blockCost + cost > limit) {
    if (!Run(nullptr, 0, LZMA_FULL_BARRIER)) return false;
    s.blockBytes = s.blockCost = 0;
    ++s.blocksEnded;
  }
  if (!Run(s.window.data(), s.window.size(), LZMA_RUN)) return false;
  s.blockBytes += s.window.size();
  s.blockCost += cost;
  // The encoder ends a block of kXzBlockBytes itself.
  if (s.blockBytes >= kXzBlockBytes) {
    s.blockBytes = s.blockCost = 0;
    ++s.blocksEnded;
  }
  s.window.clear();
  return true;
}

bool Compressor::Finish() {
  if (state_->xz && !CompressWindow()) return false;
  return Run(nullptr, 0, LZMA_FINISH);
}

std::vector<uint8_t> Compress(std::span<const uint8_t> bytes, Compression format, int preset) {
  std::vector<uint8_t> out;
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret ret;
  if (format == Compression::kXz) {
    ret = lzma_easy_encoder(&stream, static_cast<uint32_t>(preset), LZMA_CHECK_CRC64);
  } else {
    lzma_options_lzma options;
    ret = lzma_lzma_preset(&options, static_cast<uint32_t>(preset)) ? LZMA_OPTIONS_ERROR : LZMA_OK;
    if (ret == LZMA_OK) ret = lzma_alone_encoder(&stream, &options);
  }
  std::vector<uint8_t> piece(1 << 16);
  stream.next_in = bytes.data();
  stream.avail_in = bytes.size();
  while (ret == LZMA_OK) {
    stream.next_out = piece.data();
    stream.avail_out = piece.size();
    ret = lzma_code(&stream, LZMA_FINISH);
    out.insert(out.end(), piece.data(), piece.data() + (piece.size() - stream.avail_out));
  }
  lzma_end(&stream);
  return out;
}

}  // namespace qv::packager
