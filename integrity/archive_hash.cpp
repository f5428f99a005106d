#include "integrity/archive_hash.h"

#include <algorithm>

#include "common/log.h"
#include "common/threads.h"
#include "integrity/src/hashes/mixedhash/mixed.h"

namespace qv {

ArchiveHash::~ArchiveHash() {
  Stop();
}

bool ArchiveHash::Init() {
  started_ = InitArchiveHash(state_);
  if (!started_) return false;
  for (Block& block : blocks_) block.bytes.reserve(kBlockSize);
  current_ = 0;
  ending_ = false;
  for (int half = 0; half < kHalves; ++half) {
    // Without its threads the hash is never finished, so a signed archive
    // fails its check: a failure, not an abort.
    if (!TryStartThread(workers_[half], &ArchiveHash::Run, this, half)) {
      LogLine("[Unarchiver] Unable to start the hash threads.\n");
      Stop();
      started_ = false;
      return false;
    }
  }
  return true;
}

void ArchiveHash::Update(const uint8_t* bytes, size_t count) {
  if (!started_) return;
  while (count > 0) {
    std::vector<uint8_t>& block = blocks_[current_].bytes;
    size_t n = std::min(count, kBlockSize - block.size());
    block.insert(block.end(), bytes, bytes + n);
    bytes += n;
    count -= n;
    if (block.size() == kBlockSize) Hand();
  }
}

std::optional<ArchiveDigest> ArchiveHash::Finish() {
  if (!started_) return std::nullopt;
  started_ = false;
  if (!blocks_[current_].bytes.empty()) Hand();
  Stop();
  return FinishArchiveHash(state_);
}

// Gives the owner's block to both hash threads and takes a free one.
void ArchiveHash::Hand() {
  std::unique_lock lock(mutex_);
  blocks_[current_].users = kHalves;
  for (auto& queue : queues_) queue.push_back(current_);
  changed_.notify_all();
  // One more block than may wait, so a free one always comes.
  auto freeBlock = [this] {
    return std::find_if(blocks_.begin(), blocks_.end(),
                        [](const Block& b) { return b.users == 0; });
  };
  changed_.wait(lock, [&] { return freeBlock() != blocks_.end(); });
  current_ = static_cast<size_t>(freeBlock() - blocks_.begin());
  blocks_[current_].bytes.clear();
}

void ArchiveHash::Stop() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    changed_.notify_all();
  }
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

// A hash thread: feeds its half every block in order; ends once ending and
// everything handed over is hashed.
void ArchiveHash::Run(int half) {
  auto process = half == 0 ? &MixedProcessSha256Half : &MixedProcessKeccakHalf;
  std::unique_lock lock(mutex_);
  std::deque<size_t>& queue = queues_[half];
  for (;;) {
    changed_.wait(lock, [&] { return ending_ || !queue.empty(); });
    if (queue.empty()) return;
    size_t index = queue.front();
    queue.pop_front();
    const std::vector<uint8_t>& bytes = blocks_[index].bytes;
    lock.unlock();
    process(&state_, bytes.data(), bytes.size());
    lock.lock();
    --blocks_[index].users;
    changed_.notify_all();
  }
}

}  // namespace qv
