#include "stream/ring_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "common/threads.h"

namespace qv {

// ---------------------------------------------------------------- RingBuffer

std::shared_ptr<RingBuffer> RingBuffer::Create(int id, int capacity) {
  return std::make_shared<RingBuffer>(id, capacity);
}

RingBuffer::RingBuffer(int id, int capacity)
    : id_(id),
      capacity_(capacity > 0 ? capacity : 1),
      data_(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(capacity_))) {}

int RingBuffer::UsedLocked() const {
  if (writeIndex_ == -1) return 0;
  if (writeIndex_ == readIndex_) return capacity_;
  if (writeIndex_ > readIndex_) return writeIndex_ - readIndex_;
  return writeIndex_ - readIndex_ + capacity_;
}

int RingBuffer::Write(const void* bytes, int length) {
  if (length <= 0) return 0;
  std::unique_lock lock(mutex_);
  if (length > capacity_ || discarded_) return -1;
  bool waited = false;
  while (capacity_ - UsedLocked() < length) {
    if (closed_) {
      spaceWanted_ = 0;
      return -1;
    }
    spaceWanted_ = length;
    spaceAvailable_.wait(lock);
    waited = true;
  }
  spaceWanted_ = 0;
  // The room may have come from the close itself (CloseAndDiscard): a write
  // stored now would be read as if it followed the bytes dropped before it.
  if (waited && closed_) return -1;
  if (writeIndex_ == -1) writeIndex_ = readIndex_;
  const uint8_t* src = static_cast<const uint8_t*>(bytes);
  int first = std::min(length, capacity_ - writeIndex_);
  memcpy(&data_[static_cast<size_t>(writeIndex_)], src, static_cast<size_t>(first));
  if (first < length) memcpy(data_.get(), src + first, static_cast<size_t>(length - first));
  writeIndex_ = (writeIndex_ + length) % capacity_;
  dataAvailable_.notify_one();
  return length;
}

void RingBuffer::CopyOutLocked(uint8_t* destination, int n) {
  int used = UsedLocked();
  int first = std::min(n, capacity_ - readIndex_);
  memcpy(destination, &data_[static_cast<size_t>(readIndex_)], static_cast<size_t>(first));
  if (first < n) memcpy(destination + first, data_.get(), static_cast<size_t>(n - first));
  if (used > n) {
    readIndex_ = (readIndex_ + n) % capacity_;
  } else {
    readIndex_ = 0;
    writeIndex_ = -1;
  }
}

void RingBuffer::WakeWriterLocked(bool readerWaits) {
  if (spaceWanted_ == 0) return;
  int room = capacity_ - UsedLocked();
  if (room < spaceWanted_) return;
  // A reader taking small fields would otherwise wake a waiting writer for
  // every few bytes it frees, and both threads would spend their time in
  // hand-overs; the writer comes back once a quarter is free, or at once
  // when the reader itself runs out.
  if (!readerWaits && room < capacity_ / 4) return;
  spaceWanted_ = 0;
  spaceAvailable_.notify_one();
}

int RingBuffer::Read(void* destination, int maxLength) {
  if (!destination) {
    printf("[RB %d] [Read] Failed to read data into buffer.\n", id_);
    fflush(stdout);
    return -1;
  }
  if (maxLength <= 0) return 0;
  std::unique_lock lock(mutex_);
  while (UsedLocked() == 0) {
    if (closed_) return -1;
    dataAvailable_.wait(lock);
  }
  int n = std::min(maxLength, UsedLocked());
  CopyOutLocked(static_cast<uint8_t*>(destination), n);
  WakeWriterLocked(false);
  return n;
}

int RingBuffer::ReadUntil(void* destination, int maxLength, uint8_t delimiter) {
  if (!destination) {
    printf("[RB %d] [Read] Failed to read data into buffer.\n", id_);
    fflush(stdout);
    return -1;
  }
  if (maxLength <= 0) return kNoDelimiter;
  std::unique_lock lock(mutex_);
  int scanned = 0;
  for (;;) {
    int used = UsedLocked();
    if (used == scanned) {
      if (closed_) return -1;
      WakeWriterLocked(true);
      dataAvailable_.wait(lock);
      continue;
    }
    // Only the first maxLength bytes can hold a delimiter the caller can take.
    int limit = std::min(used, maxLength);
    for (int k = scanned; k < limit; ++k) {
      if (data_[static_cast<size_t>((readIndex_ + k) % capacity_)] == delimiter) {
        CopyOutLocked(static_cast<uint8_t*>(destination), k + 1);
        WakeWriterLocked(false);
        return k + 1;
      }
    }
    if (limit == maxLength || used == capacity_) return kNoDelimiter;
    scanned = used;
  }
}

void RingBuffer::Close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  dataAvailable_.notify_all();
  spaceAvailable_.notify_all();
}

void RingBuffer::CloseAndDiscard() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  discarded_ = true;
  readIndex_ = 0;
  writeIndex_ = -1;
  dataAvailable_.notify_all();
  spaceAvailable_.notify_all();
}

void RingBuffer::DiscardUnread() {
  std::lock_guard lock(mutex_);
  readIndex_ = 0;
  writeIndex_ = -1;
  spaceAvailable_.notify_all();
}

void RingBuffer::Fail() {
  std::lock_guard lock(mutex_);
  failed_ = true;
  closed_ = true;
  dataAvailable_.notify_all();
  spaceAvailable_.notify_all();
}

bool RingBuffer::Failed() {
  std::lock_guard lock(mutex_);
  return failed_;
}

bool RingBuffer::IsClosed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ------------------------------------------------------------- Field readers

std::optional<std::string> ReadField(RingBuffer& buffer, std::string_view label, int maxLength,
                                     PendingFields* pending) {
  // The limit's worth of room is only borrowed for the read (and left unset,
  // so it costs no pages): a caller that keeps many fields keeps their bytes,
  // not their limits.
  auto room =
      std::make_unique_for_overwrite<char[]>(static_cast<size_t>(maxLength > 0 ? maxLength : 1));
  int n = buffer.ReadUntil(room.get(), maxLength, 0);
  if (n == RingBuffer::kNoDelimiter) {
    LogLine("[RB %d] Field '%.*s' is longer than its limit of %d bytes; the stream is damaged.\n",
            buffer.id(), static_cast<int>(label.size()), label.data(), maxLength - 1);
    buffer.CloseAndDiscard();
    return std::nullopt;
  }
  if (n < 0) return std::nullopt;
  std::string field(room.get(), static_cast<size_t>(n));
  if (pending) pending->Add(field);
  field.pop_back();  // the NUL
  return field;
}

int64_t ReadNumberField(RingBuffer& buffer, std::string_view label, PendingFields* pending) {
  std::optional<std::string> field = ReadField(buffer, label, 40, pending);
  if (!field) return -1;
  return strtoll(field->c_str(), nullptr, 10);
}

// --------------------------------------------------------------- File stream

namespace {

void FileReaderMain(FILE* file, std::shared_ptr<RingBuffer> output) {
  LogLine("[Streamer] [FileReader] Starting...\n");
  constexpr size_t kBlock = kFileReaderBlock;
  auto block = std::make_unique_for_overwrite<char[]>(kBlock);
  while (!output->IsClosed()) {
    size_t n = fread(block.get(), 1, kBlock, file);
    if (n == 0) break;
    fflush(stdout);
    output->Write(block.get(), static_cast<int>(n));
    if (feof(file)) break;
  }
  fclose(file);
  output->Close();
  LogLine("[Streamer] [FileReader] Done.\n");
}

}  // namespace

std::shared_ptr<RingBuffer> OpenFileStream(FILE* file, int longestField) {
  constexpr int kUsualCapacity = 204800;
  int capacity = std::max(kUsualCapacity, FieldStreamCapacity(longestField, kFileReaderBlock));
  std::shared_ptr<RingBuffer> buffer = RingBuffer::Create(3, capacity);
  std::thread reader;
  if (!TryStartThread(reader, FileReaderMain, file, buffer)) {
    // Read as an empty file: the consumer meets end of stream at once.
    LogLine("[Streamer] [FileReader] Unable to start the thread.\n");
    fclose(file);
    buffer->Close();
    return buffer;
  }
  reader.detach();
  return buffer;
}

}  // namespace qv
