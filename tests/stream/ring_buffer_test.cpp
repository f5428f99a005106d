#include "stream/ring_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "tests/common/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

std::string Take(RingBuffer& b, int max) {
  std::string out(static_cast<size_t>(max), '\0');
  int n = b.Read(out.data(), max);
  if (n < 0) return "<eos>";
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(RingBufferTest, WritesAreAllOrNothingAndReadsTakeWhatIsThere) {
  auto b = RingBuffer::Create(7, 8);
  EXPECT_EQ(b->Write("x", 0), 0);
  EXPECT_EQ(b->Write("x", -3), 0);
  EXPECT_EQ(b->Write("12345678", 8), 8);  // exactly full
  EXPECT_EQ(Take(*b, 3), "123");
  EXPECT_EQ(b->Write("abc", 3), 3);  // wraps past the end
  EXPECT_EQ(Take(*b, 100), "45678abc");
  // Emptied: the next write starts at index 0 again and wraps cleanly.
  EXPECT_EQ(b->Write("ABCDEF", 6), 6);
  EXPECT_EQ(Take(*b, 4), "ABCD");
  EXPECT_EQ(b->Write("GHIJKL", 6), 6);
  EXPECT_EQ(Take(*b, 8), "EFGHIJKL");
  EXPECT_EQ(b->Write("123456789", 9), -1) << "can never fit";
  EXPECT_EQ(b->Read(nullptr, 4), -1);
}

TEST(RingBufferTest, CloseKeepsBufferedBytesThenEndsTheStream) {
  auto b = RingBuffer::Create(1, 16);
  ASSERT_EQ(b->Write("0123456789", 10), 10);
  b->Close();
  b->Close();
  EXPECT_EQ(b->Write("ab", 2), 2) << "a write that fits completes even when closed";
  EXPECT_EQ(Take(*b, 4), "0123");
  EXPECT_EQ(Take(*b, 4), "4567");
  EXPECT_EQ(Take(*b, 4), "89ab");
  EXPECT_EQ(Take(*b, 4), "<eos>");
}

TEST(RingBufferTest, ReadUntilTakesThroughTheDelimiter) {
  auto b = RingBuffer::Create(1, 16);
  ASSERT_EQ(b->Write("abc\0de", 6), 6);
  char out[16] = {};
  EXPECT_EQ(b->ReadUntil(out, 16, 0), 4);
  EXPECT_STREQ(out, "abc");
  std::atomic<int> second{99};
  std::thread t([&] { second = b->ReadUntil(out, 16, 0); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(second.load(), 99) << "waits for more bytes";
  b->Close();
  t.join();
  EXPECT_EQ(second.load(), -1);
  EXPECT_EQ(Take(*b, 16), "de") << "still buffered";
}

TEST(RingBufferTest, ReadUntilNeverCopiesMoreThanMaxLengthNorWaitsForAFieldThatCannotFit) {
  auto b = RingBuffer::Create(1, 8);
  ASSERT_EQ(b->Write("abcdef", 6), 6);
  char out[4];
  EXPECT_EQ(b->ReadUntil(out, 4, 0), RingBuffer::kNoDelimiter);
  EXPECT_EQ(Take(*b, 8), "abcdef") << "nothing was taken";
  // A full buffer without a delimiter cannot ever complete a longer field.
  ASSERT_EQ(b->Write("12345678", 8), 8);
  char big[32];
  EXPECT_EQ(b->ReadUntil(big, 32, 0), RingBuffer::kNoDelimiter);
}

TEST(RingBufferTest, FieldReaders) {
  auto b = RingBuffer::Create(1, 64);
  const char bytes[] =
      "App\0"
      "12abc\0"
      "\0"
      "toolong\0";
  ASSERT_EQ(b->Write(bytes, sizeof bytes - 1), static_cast<int>(sizeof bytes - 1));
  PendingFields pending;
  EXPECT_EQ(ReadField(*b, "App Name", 1024, &pending), "App");
  EXPECT_EQ(ReadNumberField(*b, "Count", &pending), 12);
  EXPECT_EQ(ReadNumberField(*b, "Count", &pending), 0);
  ASSERT_EQ(pending.fields().size(), 3u);
  EXPECT_EQ(pending.fields()[0], std::string("App\0", 4));
  EXPECT_EQ(pending.fields()[1], std::string("12abc\0", 6));
  EXPECT_EQ(pending.fields()[2], std::string("\0", 1));
  // "toolong" needs 8 bytes with its NUL; a limit of 8 holds it, 7 does not.
  EXPECT_EQ(ReadField(*b, "Skip", 7), std::nullopt);
  EXPECT_TRUE(b->IsClosed()) << "a damaged stream is closed";
  EXPECT_EQ(ReadField(*b, "Next", 1024), std::nullopt);
  EXPECT_EQ(ReadNumberField(*b, "Count"), -1);

  auto exact = RingBuffer::Create(1, 64);
  exact->Write("toolong\0", 8);
  EXPECT_EQ(ReadField(*exact, "Skip", 8), "toolong");
}

TEST(RingBufferTest, ClosingFromEitherSideReleasesTheOther) {
  auto full = RingBuffer::Create(1, 4);
  ASSERT_EQ(full->Write("abcd", 4), 4);
  std::atomic<int> writeResult{99};
  std::thread producer([&] { writeResult = full->Write("e", 1); });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(writeResult.load(), 99) << "blocked on a full buffer";
  full->Close();  // the consumer gives up
  producer.join();
  EXPECT_EQ(writeResult.load(), -1);

  auto empty = RingBuffer::Create(1, 4);
  std::atomic<int> readResult{99};
  std::thread consumer([&] {
    char c;
    readResult = empty->Read(&c, 1);
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(readResult.load(), 99);
  empty->Close();  // the producer is done
  consumer.join();
  EXPECT_EQ(readResult.load(), -1);
}

// A damaged field empties the buffer; a block the producer was waiting to
// write, or writes after that, must not be read as if it followed the
// field: the stream has ended.
TEST(RingBufferTest, NoWriteIsStoredAfterADamagedFieldDiscardsTheBuffer) {
  for (bool producerWaits : {true, false}) {
    SCOPED_TRACE(producerWaits ? "producer waiting for room" : "producer writing later");
    auto b = RingBuffer::Create(1, 16);
    ASSERT_EQ(b->Write("0123456789abcdef", 16), 16);  // no NUL within any limit below
    std::atomic<int> writeResult{99};
    std::thread producer;
    if (producerWaits) {
      producer = std::thread([&] { writeResult = b->Write("next\0", 5); });
      std::this_thread::sleep_for(30ms);
      ASSERT_EQ(writeResult.load(), 99) << "blocked on a full buffer";
    }
    EXPECT_EQ(ReadField(*b, "Archive File Type", 8), std::nullopt);
    if (producerWaits) {
      producer.join();
    } else {
      writeResult = b->Write("next\0", 5);
    }
    EXPECT_EQ(writeResult.load(), -1);
    EXPECT_EQ(ReadField(*b, "Archive File Type", 8), std::nullopt);
    char c;
    EXPECT_EQ(b->Read(&c, 1), -1);
  }
}

// A waiting writer is woken only once a quarter of the buffer is free, so
// that small reads do not wake it for every few bytes; but a reader that
// runs out in the middle of a field must wake it as soon as its write
// fits, or both would wait for good.
TEST(RingBufferTest, AReaderWaitingForAFieldWakesAWriterWhoseWriteFits) {
  auto b = RingBuffer::Create(1, 1000);
  std::string first(39, 'a');
  first.push_back('\0');
  std::string head(950, 'b');
  ASSERT_EQ(b->Write(first.data(), 40), 40);
  ASSERT_EQ(b->Write(head.data(), 950), 950);
  std::string tail(29, 'c');
  tail.push_back('\0');
  std::thread writer([&] { EXPECT_EQ(b->Write(tail.data(), 30), 30); });
  std::this_thread::sleep_for(20ms);  // the writer waits for 30 bytes of room
  // Frees 40 bytes: room for the write, far from a quarter of the buffer.
  EXPECT_EQ(ReadField(*b, "First", 1000), first.substr(0, 39));
  EXPECT_EQ(ReadField(*b, "Second", 1000), head + tail.substr(0, 29));
  writer.join();
}

// One producer, one consumer, random chunk sizes around and across the
// capacity, every byte checked in order.
TEST(RingBufferTest, StressKeepsEveryByteInOrder) {
  constexpr int kCapacity = 4093;
  constexpr size_t kTotal = 24u << 20;
  auto b = RingBuffer::Create(9, kCapacity);
  auto byteAt = [](size_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); };
  std::thread producer([&] {
    std::mt19937 rng(1);
    std::vector<uint8_t> chunk(kCapacity);
    size_t sent = 0;
    while (sent < kTotal) {
      int n = std::uniform_int_distribution<int>(1, kCapacity)(rng);
      if (rng() % 4 == 0) n = std::uniform_int_distribution<int>(kCapacity - 8, kCapacity)(rng);
      n = static_cast<int>(std::min<size_t>(static_cast<size_t>(n), kTotal - sent));
      for (int i = 0; i < n; ++i)
        chunk[static_cast<size_t>(i)] = byteAt(sent + static_cast<size_t>(i));
      ASSERT_EQ(b->Write(chunk.data(), n), n);
      sent += static_cast<size_t>(n);
    }
    b->Close();
  });
  std::mt19937 rng(2);
  std::vector<uint8_t> in(2 * kCapacity);
  size_t received = 0;
  bool inOrder = true;
  for (;;) {
    int want = std::uniform_int_distribution<int>(1, 2 * kCapacity)(rng);
    int n = b->Read(in.data(), want);
    if (n < 0) break;
    for (int i = 0; i < n && inOrder; ++i)
      inOrder = in[static_cast<size_t>(i)] == byteAt(received + static_cast<size_t>(i));
    received += static_cast<size_t>(n);
  }
  producer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(received, kTotal);
}

TEST(FileStreamTest, DeliversTheRestOfTheFileThenEndsTheStream) {
  testing::TempDir dir;
  std::string path = dir / "data";
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  FILE* f = fopen(path.c_str(), "w");
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);

  f = fopen(path.c_str(), "r");
  fseek(f, 1000, SEEK_SET);
  auto stream = OpenFileStream(f, 1024);
  EXPECT_EQ(stream->id(), 3);
  EXPECT_EQ(stream->capacity(), 204800);
  std::string got;
  std::vector<char> block(70000);
  int n;
  while ((n = stream->Read(block.data(), static_cast<int>(block.size()))) > 0)
    got.append(block.data(), static_cast<size_t>(n));
  EXPECT_EQ(got, content.substr(1000));

  f = fopen(path.c_str(), "r");
  fseek(f, 0, SEEK_END);
  auto atEnd = OpenFileStream(f, 1024);
  char c;
  EXPECT_EQ(atEnd->Read(&c, 1), -1);
}

TEST(FileStreamTest, CapacityFitsTheLongestFieldAndABlock) {
  struct Case {
    int longestField;
    int capacity;
  } cases[] = {{0, 204800}, {8192, 204800}, {153601, 204800}, {153602, 204801}, {200000, 251199}};
  for (const Case& c : cases) {
    FILE* f = tmpfile();
    auto stream = OpenFileStream(f, c.longestField);
    EXPECT_EQ(stream->capacity(), c.capacity) << c.longestField;
    EXPECT_GE(stream->capacity(), FieldStreamCapacity(c.longestField, kFileReaderBlock));
    stream->Close();
  }
}

TEST(FileStreamTest, AConsumerThatClosesEarlyStopsTheReader) {
  // A pipe that never ends: the reader can only stop because we closed.
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread feeder([fd = fds[1]] {
    std::vector<char> block(65536, 'z');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  });
  auto stream = OpenFileStream(fdopen(fds[0], "r"), 1024);
  char some[100];
  ASSERT_GT(stream->Read(some, sizeof some), 0);
  stream->Close();
  // Once the reader stops it closes its end, and the feeder's write fails.
  feeder.join();
  SUCCEED();
}

}  // namespace
}  // namespace qv
