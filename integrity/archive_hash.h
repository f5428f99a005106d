// ArchiveHash: the "mixed" digest of an archive, computed beside the
// thread that reads the archive, with its SHA-256 and Keccak-256 halves on
// two threads of their own, so that hashing keeps pace with a decoder that
// runs on several cores.
//
// The reading thread only copies bytes into blocks, in stream order; both
// hash threads take every block in that order. At most kQueuedBlocks
// blocks wait, so the memory stays bounded (about 1.3 MiB); the reading
// thread waits when they do. The digest is exactly the "mixed"
// descriptor's over the same bytes.
//
// Threads: Init, Update and Finish are called by one thread (the owner);
// the two hash threads are private and end in Finish or the destructor.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "integrity/signature.h"

namespace qv {

class ArchiveHash {
 public:
  ArchiveHash() = default;
  ArchiveHash(const ArchiveHash&) = delete;
  ArchiveHash& operator=(const ArchiveHash&) = delete;
  // Stops the hash threads; a digest not asked for is dropped.
  ~ArchiveHash();

  // Registers and starts the hash (InitArchiveHash, with its warning when
  // the registry is full) and its threads. False when it could not start;
  // Update then does nothing and Finish gives none.
  bool Init();

  // Hashes `count` bytes after everything given before. May wait for a
  // hash thread to free a block.
  void Update(const uint8_t* bytes, size_t count);

  // Waits until everything given is hashed and returns the digest; none
  // when the hash never started or was already finished.
  std::optional<ArchiveDigest> Finish();

 private:
  static constexpr size_t kBlockSize = 262144;
  // Two megabytes may wait, so the Keccak thread, the slower half, still
  // has work while the unarchiver goes through a run of small files.
  static constexpr size_t kQueuedBlocks = 8;
  static constexpr int kHalves = 2;  // 0: SHA-256, 1: Keccak-256

  struct Block {
    std::vector<uint8_t> bytes;
    int users = 0;  // hash threads that still have to read it
  };

  void Hand();
  void Stop();
  void Run(int half);

  hash_state state_;  // each hash thread touches only its own half
  bool started_ = false;
  // The owner's block, filled without the lock: no hash thread reads a
  // block whose users count is 0.
  size_t current_ = 0;
  std::mutex mutex_;  // guards users counts, queues_ and ending_
  std::condition_variable changed_;
  std::array<Block, kQueuedBlocks + 1> blocks_;
  std::array<std::deque<size_t>, kHalves> queues_;
  bool ending_ = false;
  std::array<std::thread, kHalves> workers_;
};

}  // namespace qv
