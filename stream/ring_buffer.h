// RingBuffer: the bounded, blocking byte queue between the streaming
// threads, with an end-of-stream mark; and the field readers on top of it.
//
// One producer and one consumer per buffer at any time; the creator, the
// producer and the consumer share it through a std::shared_ptr. Every
// method takes the buffer's one lock; no code holds two buffer locks.
//
// Capacity rule for a stream read field by field: a field is only found when
// it stands whole in the buffer, and a write is all or nothing. With the
// first longestField - 1 bytes of a field buffered and no delimiter among
// them, the producer's largest write must still fit, or the reader waits for
// the delimiter and the producer for room, for good. So a buffer whose
// consumer reads fields of up to longestField bytes (NUL included) from a
// producer writing at most largestWrite bytes at a time needs a capacity of
// at least FieldStreamCapacity(longestField, largestWrite). Every stream that
// is read with ReadField is made with a capacity checked against it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

constexpr int FieldStreamCapacity(int longestField, int largestWrite) {
  return longestField + largestWrite - 1;
}

class RingBuffer {
 public:
  // ReadUntil's result when maxLength bytes (or a full buffer) hold no
  // delimiter: nothing is taken out, the caller decides.
  static constexpr int kNoDelimiter = -2;

  // A new empty, open buffer. `id` names it in diagnostics.
  static std::shared_ptr<RingBuffer> Create(int id, int capacity);

  RingBuffer(int id, int capacity);
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // All or nothing: `length` when every byte was stored; 0 for length <= 0;
  // -1 when it had to wait for space and the buffer is or became closed, and
  // always once CloseAndDiscard was called. Blocks while there is not room
  // for all `length` bytes; a length above the capacity can never fit and
  // returns -1 at once.
  int Write(const void* bytes, int length);

  // 1..maxLength bytes; blocks while empty and open; -1 at end of stream
  // (empty and closed) or for a null destination.
  int Read(void* destination, int maxLength);

  // Copies bytes up to and including the first `delimiter` and returns their
  // count. Blocks until the delimiter is buffered, the buffer closes (-1,
  // nothing taken), or maxLength buffered bytes, or a full buffer, hold no
  // delimiter (kNoDelimiter, nothing taken). Never copies more than
  // maxLength bytes, so it can neither overrun `destination` nor wait for a
  // field that could never fit.
  int ReadUntil(void* destination, int maxLength, uint8_t delimiter);

  // Marks end of stream and wakes both sides; later closes do nothing.
  // Bytes already buffered stay readable.
  void Close();

  // Close, and drop whatever is buffered: for a consumer that found the
  // stream damaged, so that every later read sees end of stream. Writes
  // waiting for room at that moment, and every later write, are refused.
  void CloseAndDiscard();

  // Drops the unread bytes (read index 0, write index -1) and leaves the
  // buffer open: for a producer whose stream starts over (a new response).
  void DiscardUnread();

  // Close, marking the stream as cut off by a failure of its source (a
  // download that failed, a decoder error, input that ended early), so a
  // consumer that meets the end can tell it from a stream that ended whole.
  // Bytes already buffered stay readable.
  void Fail();

  bool IsClosed();
  // True once Fail was called; set before the end of stream is seen.
  bool Failed();
  int id() const { return id_; }
  int capacity() const { return capacity_; }

 private:
  int UsedLocked() const;
  void CopyOutLocked(uint8_t* destination, int n);
  // After a read: wakes a writer waiting for room once its write fits and
  // a quarter of the buffer is free, or as soon as it fits when
  // `readerWaits` (the reader is about to wait for more bytes).
  void WakeWriterLocked(bool readerWaits);

  const int id_;
  const int capacity_;
  // Left unset: only bytes already written are ever read, and a large buffer
  // that a short stream barely uses costs no pages.
  std::unique_ptr<uint8_t[]> data_;
  std::mutex mutex_;  // guards everything below
  int readIndex_ = 0;
  int writeIndex_ = -1;  // -1: empty
  bool closed_ = false;
  bool discarded_ = false;  // set by CloseAndDiscard: no byte is stored again
  bool failed_ = false;
  int spaceWanted_ = 0;  // the room a waiting writer needs; 0: none waits
  std::condition_variable spaceAvailable_;
  std::condition_variable dataAvailable_;
};

// The raw bytes of fields read since the last flush, NUL included, kept so
// the archive extractor can hash them in stream order. Owned by one thread.
class PendingFields {
 public:
  void Add(std::string rawField) { fields_.push_back(std::move(rawField)); }
  void Discard() { fields_.clear(); }
  const std::vector<std::string>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::string> fields_;
};

// The next NUL-terminated field, without its NUL; std::nullopt at end of
// stream. The string holds only the field's bytes, whatever the limit. With `pending`, the raw
// field (NUL included) is added to it. A field whose text has maxLength bytes or more (no NUL
// within maxLength bytes) marks the stream as damaged: it is logged, the buffer is closed and
// emptied, and the result is std::nullopt, so the caller sees a truncated stream and never a
// shortened or shifted field. `label` names the field for that message.
std::optional<std::string> ReadField(RingBuffer& buffer, std::string_view label, int maxLength,
                                     PendingFields* pending = nullptr);

// ReadField with maxLength 40, converted like strtoll (0 without digits);
// -1 when the field is missing.
int64_t ReadNumberField(RingBuffer& buffer, std::string_view label,
                        PendingFields* pending = nullptr);

// The FileReader's writes: 51200 bytes at a time.
inline constexpr int kFileReaderBlock = 51200;

// A buffer (id 3) that a FileReader thread fills with the rest of an open,
// positioned file, kFileReaderBlock bytes at a time, then closes. Its
// capacity is 204800 bytes, or more where fields of up to `longestField`
// bytes (NUL included) need it by the capacity rule above. The thread owns
// the file from now on, closes it when done, and stops early when the
// consumer closes the buffer. It is never waited for. When the thread
// cannot start, the file is closed and the stream reads as empty.
std::shared_ptr<RingBuffer> OpenFileStream(FILE* file, int longestField);

}  // namespace qv
