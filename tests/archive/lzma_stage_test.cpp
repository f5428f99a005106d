#include "archive/lzma_stage.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <string>
#include <thread>
#include <vector>

#include "packager/archive/archive_writer.h"

namespace qv {
namespace {

using packager::Compress;
using packager::Compression;

std::vector<uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Text that compresses, but not to nothing, and spans many decoder blocks.
std::vector<uint8_t> Sample(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245 + 12345;
    bytes[i] = static_cast<uint8_t>("abcdefgh \n"[(x >> 16) % 10]);
  }
  return bytes;
}

struct Decoded {
  int result = -1;
  std::vector<uint8_t> output;
  std::vector<uint8_t> leftInInput;
  std::string err;
};

// Feeds `input` through DecompressStream with a producer and a consumer
// thread, as the pipelines do. With `close`, the input is closed after the
// bytes (otherwise the stream must end by itself).
Decoded Decode(const std::vector<uint8_t>& input, bool close = true) {
  auto in = RingBuffer::Create(1, 102400);
  auto out = RingBuffer::Create(2, 102400);
  Decoded run;
  std::thread producer([&] {
    for (size_t done = 0; done < input.size();) {
      int piece = static_cast<int>(std::min<size_t>(input.size() - done, 30000));
      if (in->Write(input.data() + done, piece) < 0) break;
      done += static_cast<size_t>(piece);
    }
    if (close) in->Close();
  });
  std::thread consumer([&] {
    uint8_t block[70000];
    for (int n; (n = out->Read(block, sizeof block)) > 0;)
      run.output.insert(run.output.end(), block, block + n);
  });
  ::testing::internal::CaptureStderr();
  run.result = DecompressStream(*in, *out);
  run.err = ::testing::internal::GetCapturedStderr();
  // As the pipeline's stage does: past a failure nobody reads the input.
  in->Close();
  producer.join();
  consumer.join();
  uint8_t block[4096];
  for (int n; (n = in->Read(block, sizeof block)) > 0;)
    run.leftInInput.insert(run.leftInInput.end(), block, block + n);
  return run;
}

TEST(DecompressStream, XzAndLzmaGiveTheSameBytes) {
  std::vector<uint8_t> plain = Sample(700000);
  for (Compression format : {Compression::kXz, Compression::kLzma}) {
    Decoded run = Decode(Compress(plain, format));
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.output, plain);
    EXPECT_EQ(run.err, "");
  }
}

// `packed` with the dictionary its header states replaced: for .lzma the
// 32-bit size after the properties byte, for .xz the LZMA2 properties byte
// of the first block header (whose CRC32 is then made right again). The
// compressed data stays valid, so only the stated size can stop it.
std::vector<uint8_t> WithDictionary(std::vector<uint8_t> packed, Compression format,
                                    uint32_t lzmaSize, uint8_t xzCode) {
  if (format == Compression::kLzma) {
    for (int i = 0; i < 4; ++i) packed[1 + i] = static_cast<uint8_t>(lzmaSize >> (8 * i));
    return packed;
  }
  // Stream header (12 bytes), then the block header: size byte, flags,
  // filter id 0x21, properties size 1, the dictionary code.
  size_t header = 12;
  size_t headerSize = (packed[header] + 1u) * 4;
  EXPECT_EQ(packed[header + 2], 0x21);
  packed[header + 4] = xzCode;
  uint32_t crc = lzma_crc32(&packed[header], headerSize - 4, 0);
  for (int i = 0; i < 4; ++i)
    packed[header + headerSize - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return packed;
}

TEST(DecompressStream, DictionaryBeyondTheLimitFailsBeforeDecoding) {
  std::vector<uint8_t> plain = Sample(300000);
  struct Case {
    Compression format;
    uint32_t lzmaSize;  // for .lzma
    uint8_t xzCode;     // for .xz: 40 is 4 GiB - 1, 30 is 128 MiB
  } cases[] = {
      {Compression::kLzma, 0xFFFFFFFFu, 0},
      {Compression::kLzma, 1u << 30, 0},
      {Compression::kLzma, 96u << 20, 0},
      {Compression::kXz, 0, 40},
      {Compression::kXz, 0, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format == Compression::kXz ? "xz" : "lzma");
    Decoded run =
        Decode(WithDictionary(Compress(plain, c.format, 0), c.format, c.lzmaSize, c.xzCode));
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err, "lzma_code failed: 6");  // LZMA_MEMLIMIT_ERROR
    EXPECT_TRUE(run.output.empty());
  }
}

TEST(DecompressStream, LargestDictionaryThePackagerWritesIsDecoded) {
  std::vector<uint8_t> plain = Sample(200000);
  for (Compression format : {Compression::kXz, Compression::kLzma}) {
    // Preset 9 states a 64 MiB dictionary (code 28 in an .xz block); its
    // encoder needs 674 MiB, so the stated size is set by hand instead.
    Decoded run = Decode(WithDictionary(Compress(plain, format, 0), format, 64u << 20, 28));
    EXPECT_EQ(run.result, 0) << run.err;
    EXPECT_EQ(run.output, plain);
  }
}

TEST(DecompressStream, EmptyInputEndsAtOnce) {
  Decoded run = Decode({});
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(run.output.empty());
}

TEST(DecompressStream, DataThatIsNotCompressedFails) {
  Decoded run = Decode(Bytes("<html>404 Not Found</html>\n"));
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.err, "lzma_code failed: 7");
  EXPECT_TRUE(run.output.empty());
}

TEST(DecompressStream, CorruptDataFailsAfterTheBytesBeforeIt) {
  std::vector<uint8_t> plain = Sample(400000);
  std::vector<uint8_t> packed = Compress(plain, Compression::kXz);
  packed[packed.size() * 3 / 4] ^= 0x55;
  Decoded run = Decode(packed);
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.err.rfind("lzma_code failed: ", 0), 0u) << run.err;
  // What was decoded before the damage showed is delivered (past the damaged
  // byte it may already differ from the original: the check comes later).
  EXPECT_GT(run.output.size(), plain.size() / 2);
  EXPECT_LT(run.output.size(), plain.size());
}

TEST(DecompressStream, ShortenedStreamGivesEveryByteUpToTheCut) {
  std::vector<uint8_t> plain = Sample(600000);
  for (Compression format : {Compression::kXz, Compression::kLzma}) {
    std::vector<uint8_t> packed = Compress(plain, format);
    packed.resize(packed.size() / 2);
    Decoded run = Decode(packed);
    EXPECT_EQ(run.result, 0);
    EXPECT_GT(run.output.size(), plain.size() / 4);
    ASSERT_LT(run.output.size(), plain.size());
    EXPECT_TRUE(std::equal(run.output.begin(), run.output.end(), plain.begin()));
  }
}

TEST(DecompressStream, BytesAfterTheStreamStayUnread) {
  std::vector<uint8_t> plain = Sample(1000);
  std::vector<uint8_t> packed = Compress(plain, Compression::kXz);
  std::vector<uint8_t> trailer = Bytes("trailing bytes");
  // Given in one write, so the decoder sees the stream end inside its block;
  // the input stays open: the stream's own end must stop the stage.
  std::vector<uint8_t> input = packed;
  input.insert(input.end(), trailer.begin(), trailer.end());
  auto in = RingBuffer::Create(1, 102400);
  auto out = RingBuffer::Create(2, 102400);
  ASSERT_EQ(in->Write(packed.data(), static_cast<int>(packed.size())),
            static_cast<int>(packed.size()));
  ASSERT_EQ(DecompressStream(*in, *out), 0);
  ASSERT_EQ(in->Write(trailer.data(), static_cast<int>(trailer.size())),
            static_cast<int>(trailer.size()));
  in->Close();
  std::vector<uint8_t> rest(100);
  EXPECT_EQ(in->Read(rest.data(), 100), static_cast<int>(trailer.size()));
  std::vector<uint8_t> got(2000);
  EXPECT_EQ(out->Read(got.data(), 2000), 1000);
  EXPECT_EQ(out->Read(got.data(), 2000), -1);  // closed
}

TEST(DecompressStream, ConsumerThatStopsDoesNotStopTheDecoder) {
  std::vector<uint8_t> plain = Sample(2000000);
  std::vector<uint8_t> packed = Compress(plain, Compression::kXz);
  auto in = RingBuffer::Create(1, 102400);
  auto out = RingBuffer::Create(2, 102400);
  out->Close();  // the consumer has gone
  std::thread producer([&] {
    for (size_t done = 0; done < packed.size(); done += 50000) {
      int piece = static_cast<int>(std::min<size_t>(packed.size() - done, 50000));
      in->Write(packed.data() + done, piece);
    }
    in->Close();
  });
  EXPECT_EQ(DecompressStream(*in, *out), 0);
  producer.join();
}

// ------------------------------------------------- Streams of many blocks

// `plain` as the packager writes archives: .xz in independent blocks that
// state their sizes.
std::vector<uint8_t> MultiBlock(const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> packed;
  packager::Compressor compressor(
      Compression::kXz,
      [&](std::span<const uint8_t> piece) {
        packed.insert(packed.end(), piece.begin(), piece.end());
        return true;
      },
      0);
  EXPECT_TRUE(compressor.Write(plain));
  EXPECT_TRUE(compressor.Finish());
  return packed;
}

// Where each block header of an .xz stream starts; with `sizes`, the
// uncompressed size each header states.
std::vector<size_t> BlockOffsets(const std::vector<uint8_t>& packed,
                                 std::vector<uint64_t>* sizes = nullptr) {
  std::vector<size_t> offsets;
  size_t at = LZMA_STREAM_HEADER_SIZE;
  while (at < packed.size() && packed[at] != 0x00) {
    offsets.push_back(at);
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = LZMA_CHECK_CRC64;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(packed[at]);
    EXPECT_EQ(lzma_block_header_decode(&block, nullptr, &packed[at]), LZMA_OK);
    lzma_filters_free(filters, nullptr);
    if (sizes) sizes->push_back(block.uncompressed_size);
    at += block.header_size + ((block.compressed_size + 3) & ~uint64_t{3}) + 8;
  }
  return offsets;
}

// Restores the decoder thread count a test changed.
struct ThreadsSetting {
  explicit ThreadsSetting(int threads) { SetDecoderThreads(threads); }
  ~ThreadsSetting() { SetDecoderThreads(0); }
};

// 30 MiB of text in eleven blocks: of 0.5, 1, 1.5 ... 5 MiB and the last
// 2.5 MiB.
const std::vector<uint8_t>& PlainOfElevenBlocks() {
  static const std::vector<uint8_t> plain = Sample(30u << 20);
  return plain;
}
const std::vector<uint8_t>& PackedOfElevenBlocks() {
  static const std::vector<uint8_t> packed = MultiBlock(PlainOfElevenBlocks());
  return packed;
}

TEST(DecompressStreamBlocks, EveryThreadCountGivesTheSameBytes) {
  const std::vector<uint8_t>& plain = PlainOfElevenBlocks();
  const std::vector<uint8_t>& packed = PackedOfElevenBlocks();
  ASSERT_EQ(BlockOffsets(packed).size(), 11u);
  for (int threads : {1, 2, 8, 0}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    ThreadsSetting setting(threads);
    Decoded run = Decode(packed);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.output == plain);
  }
}

// Already compressed data (here pseudo-random bytes) decodes about four
// times slower than text, so each of its bytes counts as four against a
// block's limit (0.5 MiB for the first block, 0.5 MiB more for each next
// one up to 12 MiB). 8 MiB of it, then 12 MiB of text, make ten blocks of
// 1/8, 2/8 ... 10/8 MiB of random bytes, then the last 1 1/8 MiB of them
// with 1 MiB of text (5 1/2 MiB's worth), then 6 MiB and 5 MiB of text.
TEST(DecompressStreamBlocks, IncompressibleDataGoesInSmallerBlocks) {
  constexpr size_t kMiB = 1u << 20;
  std::vector<uint8_t> plain(8 * kMiB);
  uint64_t x = 88172645463325252u;
  for (uint8_t& byte : plain) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    byte = static_cast<uint8_t>(x >> 24);
  }
  std::vector<uint8_t> text = Sample(12 * kMiB);
  plain.insert(plain.end(), text.begin(), text.end());
  std::vector<uint8_t> packed = MultiBlock(plain);
  std::vector<uint64_t> sizes;
  BlockOffsets(packed, &sizes);
  std::vector<uint64_t> expected;
  for (uint64_t eighths = 1; eighths <= 10; ++eighths) expected.push_back(eighths * kMiB / 8);
  expected.insert(expected.end(), {kMiB / 8 + kMiB + kMiB, 6 * kMiB, 5 * kMiB});
  EXPECT_EQ(sizes, expected);
  ThreadsSetting setting(0);
  Decoded run = Decode(packed);
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(run.output == plain);
}

// A stream cut in the first block, between blocks' headers and in the last
// block gives every byte up to the cut, as one decoding thread does: what
// the workers had decoded when the input ended is handed over.
TEST(DecompressStreamBlocks, ShortenedStreamGivesTheBytesUpToTheCut) {
  const std::vector<uint8_t>& plain = PlainOfElevenBlocks();
  const std::vector<uint8_t>& packed = PackedOfElevenBlocks();
  std::vector<size_t> blocks = BlockOffsets(packed);
  for (size_t cut : {packed.size() / 5, blocks[1] + 5, blocks[2], packed.size() - 30}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::vector<uint8_t> shortened(packed.begin(), packed.begin() + cut);
    size_t singleThreaded;
    {
      ThreadsSetting setting(1);
      singleThreaded = Decode(shortened).output.size();
    }
    ThreadsSetting setting(4);
    Decoded run = Decode(shortened);
    EXPECT_EQ(run.result, 0);
    ASSERT_LE(run.output.size(), plain.size());
    EXPECT_TRUE(std::equal(run.output.begin(), run.output.end(), plain.begin()));
    // The threaded decoder hands over whole LZMA2 chunks only, so it may
    // stop a little before the single-threaded one; never a block before.
    EXPECT_GE(run.output.size() + (2u << 20), singleThreaded);
  }
}

TEST(DecompressStreamBlocks, CorruptBlockFails) {
  std::vector<uint8_t> packed = PackedOfElevenBlocks();
  std::vector<size_t> blocks = BlockOffsets(packed);
  packed[blocks[2] - 100] ^= 0x55;  // inside the second block's data
  for (int threads : {1, 4}) {
    ThreadsSetting setting(threads);
    Decoded run = Decode(packed);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err.rfind("lzma_code failed: ", 0), 0u) << run.err;
    EXPECT_LT(run.output.size(), PlainOfElevenBlocks().size());
  }
}

// A later block whose header asks for a 128 MiB dictionary is refused as the
// whole stream would be, after the blocks before it, before it is decoded.
TEST(DecompressStreamBlocks, LaterBlockBeyondTheLimitFails) {
  std::vector<uint8_t> packed = PackedOfElevenBlocks();
  size_t header = BlockOffsets(packed)[1];
  size_t headerSize = lzma_block_header_size_decode(packed[header]);
  // Flags 0xC0: compressed and uncompressed sizes follow the flags byte.
  ASSERT_EQ(packed[header + 1], 0xC0);
  size_t at = header + 2;
  for (int field = 0; field < 2; ++field)
    while (packed[at++] & 0x80) {
    }
  ASSERT_EQ(packed[at], 0x21);  // LZMA2, one property byte: the dictionary
  packed[at + 2] = 30;
  uint32_t crc = lzma_crc32(&packed[header], headerSize - 4, 0);
  for (int i = 0; i < 4; ++i)
    packed[header + headerSize - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  for (int threads : {1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    ThreadsSetting setting(threads);
    Decoded run = Decode(packed);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err, "lzma_code failed: 6");
    EXPECT_LE(run.output.size(), 12u << 20);
  }
}

TEST(DecompressStreamBlocks, ThreadCountSetting) {
  EXPECT_GE(DecoderThreads(), 1);
  {
    ThreadsSetting setting(3);
    EXPECT_EQ(DecoderThreads(), 3);
  }
  SetDecoderThreads(-5);
  EXPECT_GE(DecoderThreads(), 1);
  SetDecoderThreads(0);
}

}  // namespace
}  // namespace qv
