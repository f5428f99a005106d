#include "archive/file_writers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/log.h"
#include "common/threads.h"

namespace qv {

// ------------------------------------------------------------------ Files

namespace {

// Files of at most this many bytes are handed to a writing thread once all
// their bytes are in, in one go; larger ones as soon as they begin, so that
// their writing keeps pace with their reading.
constexpr int64_t kWholeHandOver = 1048576;

// What may wait to be logged behind files not yet written: past these the
// caller waits, so an archive of millions of tiny entries cannot pile up
// their records and lines in memory.
constexpr size_t kMaxRecords = 1024;
constexpr size_t kMaxHeldLines = 8192;

// The most memory kept in written chunks for reuse, on top of the budget.
constexpr size_t kSpareBytes = 1048576;

// Never through a link planted at the entry's name: an elevated install
// would write wherever it points.
int OpenForWriting(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// 0, or the errno of the write that failed (a full disk).
int WriteAll(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = write(fd, bytes, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return 0;
}

// Closes a file that was opened (fd >= 0) and removes it when its data
// ended early: 0, or the errno of a failed close, which is a failed write
// since buffered bytes may reach the disk only then.
int CloseWritten(int fd, const std::string& path, bool whole) {
  if (fd < 0) return 0;
  int error = close(fd) != 0 ? errno : 0;
  if (!whole) remove(path.c_str());
  return error;
}

}  // namespace

int DefaultWriterThreads() {
  unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 2u));
}

struct FileWriters::File {
  std::string path;
  std::string name;
  int64_t length = 0;
  uint64_t number = 0;  // its place in the archive
  // The descriptor, owned by whoever writes the file (its writing thread,
  // or the caller when there is none).
  int fd = -1;
  // Under mutex_ while writing threads run.
  std::deque<std::vector<uint8_t>> chunks;
  size_t lane = 0;         // the writing thread of its folder
  bool published = false;  // in its lane or taken
  // An earlier file of this extraction had the path: it is unlinked and
  // this one made afresh. Truncating it instead would wait for the earlier
  // bytes' writeback (ext4 flushes a file truncated to nothing), about a
  // millisecond for each repeat of a name.
  bool replaces = false;
  bool ended = false;
  bool whole = true;
  bool done = false;
  int openError = 0;
  int writeError = 0;
  std::condition_variable more;
};

struct FileWriters::Record {
  std::vector<std::string> lines;
  std::unique_ptr<File> file;
  std::function<void()> after;
};

struct FileWriters::Lane {
  std::deque<File*> files;  // handed over, in archive order
  std::condition_variable work;
};

FileWriters::FileWriters(int threads)
    : threads_(std::max(threads, 0)), lanes_(static_cast<size_t>(threads_)) {}

FileWriters::~FileWriters() {
  {
    std::lock_guard guard(mutex_);
    stop_ = true;
    for (Record& record : records_) {
      if (record.file) record.file->more.notify_all();
    }
    for (Lane& lane : lanes_) lane.work.notify_all();
  }
  for (std::thread& worker : workers_) worker.join();
}

void FileWriters::StartThreads() {
  started_ = true;
  for (int i = 0; i < threads_; ++i) {
    std::thread worker;
    if (!TryStartThread(worker, &FileWriters::WriterLoop, this, &lanes_[static_cast<size_t>(i)]))
      break;
    workers_.push_back(std::move(worker));
  }
}

// ---------------------------------------------------------- Writing threads

void FileWriters::WriterLoop(Lane* lane) {
  std::unique_lock lock(mutex_);
  for (;;) {
    lane->work.wait(lock, [&] { return stop_ || !lane->files.empty(); });
    if (lane->files.empty()) return;
    File* file = lane->files.front();
    lane->files.pop_front();
    WriteFile(*file, lock);
  }
}

void FileWriters::WriteFile(File& file, std::unique_lock<std::mutex>& lock) {
  // After a failure nothing behind it is created: the extraction stops and
  // its caller removes the folder. What comes before it is still
  // written whole, as its log lines say.
  if (file.number < failedAt_) {
    lock.unlock();
    if (file.replaces) unlink(file.path.c_str());
    int fd = OpenForWriting(file.path);
    int error = errno;
    lock.lock();
    file.fd = fd;
    if (fd < 0) {
      file.openError = error;
      failedAt_ = std::min(failedAt_, file.number);
    }
  }
  for (;;) {
    file.more.wait(lock, [&] { return stop_ || file.ended || !file.chunks.empty(); });
    if (file.chunks.empty()) break;
    std::vector<uint8_t> chunk = std::move(file.chunks.front());
    file.chunks.pop_front();
    bool write = file.fd >= 0 && file.writeError == 0 && file.number < failedAt_;
    lock.unlock();
    int error = write ? WriteAll(file.fd, chunk.data(), chunk.size()) : 0;
    size_t size = chunk.size();
    chunk.clear();
    lock.lock();
    // Kept for the next chunks: no fresh pages to fault in for each one.
    if (spareBytes_ + chunk.capacity() <= kSpareBytes) {
      spareBytes_ += chunk.capacity();
      spare_.push_back(std::move(chunk));
    }
    held_ -= size;
    if (error != 0) {
      file.writeError = error;
      failedAt_ = std::min(failedAt_, file.number);
    }
    progress_.notify_all();
  }
  bool whole = file.whole && file.ended;
  int fd = std::exchange(file.fd, -1);
  lock.unlock();
  int error = CloseWritten(fd, file.path, whole);
  lock.lock();
  if (error != 0 && file.writeError == 0) {
    file.writeError = error;
    failedAt_ = std::min(failedAt_, file.number);
  }
  file.done = true;
  progress_.notify_all();
}

void FileWriters::Publish(File& file) {
  file.published = true;
  Lane& lane = lanes_[file.lane];
  lane.files.push_back(&file);
  // Its thread waits only when its lane is empty.
  if (lane.files.size() == 1) lane.work.notify_one();
}

// ----------------------------------------------------------- Caller's side

void FileWriters::Say(std::string line) {
  if (!status_.ok()) return;
  if (heldLines_ >= kMaxHeldLines) Retire(0);
  if (records_.empty()) {
    LogLine("%s", line.c_str());
    return;
  }
  ++heldLines_;
  Record& back = records_.back();
  if (!back.file && !back.after) {
    back.lines.push_back(std::move(line));
    return;
  }
  records_.emplace_back().lines.push_back(std::move(line));
}

void FileWriters::After(std::function<void()> step) {
  if (!status_.ok()) return;
  if (records_.empty()) {
    step();
    return;
  }
  records_.emplace_back().after = std::move(step);
}

void FileWriters::Begin(const std::string& path, const std::string& name, int64_t length) {
  if (!status_.ok()) return;
  if (!started_) StartThreads();
  Retire(kMaxRecords);
  if (!status_.ok()) return;
  if (records_.empty() || records_.back().file || records_.back().after) records_.emplace_back();
  Record& record = records_.back();
  record.file = std::make_unique<File>();
  current_ = record.file.get();
  current_->path = path;
  current_->name = name;
  current_->length = length;
  current_->number = handedOver_++;
  File*& last = pending_[path];
  current_->replaces = last != nullptr;
  last = current_;
  if (workers_.empty()) {
    current_->fd = OpenForWriting(path);
    if (current_->fd < 0) {
      current_->openError = errno;
      current_->done = true;
      Retire(SIZE_MAX);  // stops the writers
    }
    return;
  }
  // The files of one folder are written by one thread, in archive order:
  // threads that make files in the same folder only queue on its lock, and
  // a name given again (an archive may repeat one any number of times) is
  // written after the earlier file of that name without anybody waiting
  // here. A folder met for the first time gets the next thread.
  std::string_view folder(path);
  folder = folder.substr(0, std::min(folder.rfind('/'), folder.size()));
  if (folder != lastFolder_) {
    lastFolder_.assign(folder);
    auto [slot, added] = laneOfFolder_.try_emplace(lastFolder_, nextLane_);
    if (added) nextLane_ = (nextLane_ + 1) % workers_.size();
    lastLane_ = slot->second;
  }
  current_->lane = lastLane_;
  if (length > kWholeHandOver) {
    std::lock_guard guard(mutex_);
    Publish(*current_);
  }
}

void FileWriters::Append(const uint8_t* bytes, size_t count) {
  if (!current_ || count == 0) return;
  File& file = *current_;
  if (workers_.empty()) {
    if (file.fd >= 0 && file.writeError == 0) file.writeError = WriteAll(file.fd, bytes, count);
    return;
  }
  std::unique_lock lock(mutex_);
  // One chunk larger than the budget still goes through once nothing else
  // waits, so a large block can never wait for ever.
  progress_.wait(lock, [&] { return held_ == 0 || held_ + count <= kWriterBudget; });
  held_ += count;
  std::vector<uint8_t> chunk;
  if (!spare_.empty()) {
    chunk = std::move(spare_.back());
    spare_.pop_back();
    spareBytes_ -= chunk.capacity();
  }
  lock.unlock();
  chunk.assign(bytes, bytes + count);
  lock.lock();
  file.chunks.push_back(std::move(chunk));
  file.more.notify_one();
}

void FileWriters::End(bool whole) {
  if (!current_) return;
  File& file = *std::exchange(current_, nullptr);
  if (workers_.empty()) {
    int error = CloseWritten(std::exchange(file.fd, -1), file.path, whole);
    if (file.writeError == 0) file.writeError = error;
    file.whole = whole;
    file.ended = true;
    file.done = true;
    Retire(SIZE_MAX);
    return;
  }
  std::lock_guard guard(mutex_);
  file.whole = whole;
  file.ended = true;
  if (!file.published) {
    Publish(file);
  } else {
    file.more.notify_one();
  }
}

void FileWriters::WaitFor(const std::string& path) {
  auto last = pending_.find(path);
  if (last == pending_.end()) return;
  // Files of one path are written in turn, so the last one is the one
  // that may be open. Every file handed over has ended by now.
  File& file = *last->second;
  std::unique_lock lock(mutex_);
  progress_.wait(lock, [&] { return file.done; });
}

void FileWriters::Drain() {
  Retire(0);
}

void FileWriters::Retire(size_t keep) {
  // The lines of every record retired in one go are written together: one
  // write per run of files instead of one per line, the same lines in the
  // same order. They go out before anything that may log on its own.
  std::vector<std::string> batch;
  auto flush = [&batch] {
    LogLines(batch);
    batch.clear();
  };
  while (status_.ok() && !records_.empty()) {
    Record& record = records_.front();
    if (record.file) {
      // What its writer found is read under the lock it was written under.
      std::unique_lock lock(mutex_);
      if (!record.file->done) {
        if (records_.size() <= keep || record.file.get() == current_) break;
        lock.unlock();
        flush();
        lock.lock();
        progress_.wait(lock, [&] { return record.file->done; });
      }
    }
    heldLines_ -= record.lines.size();
    for (std::string& line : record.lines) batch.push_back(std::move(line));
    if (record.file) {
      File& file = *record.file;
      if (file.openError != 0 || file.writeError != 0) {
        batch.push_back(OutcomeHead(file));
        flush();
        FailOn(file);
        return;
      }
      AddOutcome(file, batch);
    }
    // Popped before the step runs: it may say more, which then comes next.
    Record retired = std::move(record);
    records_.pop_front();
    if (retired.file) {
      auto last = pending_.find(retired.file->path);
      if (last != pending_.end() && last->second == retired.file.get()) pending_.erase(last);
    }
    if (retired.after) {
      flush();
      retired.after();
    }
  }
  flush();
}

std::string FileWriters::OutcomeHead(const File& file) {
  return Formatted("\t[Unarchiver] Extracting to file %s (length:%ld)\n", file.name.c_str(),
                   static_cast<long>(file.length));
}

void FileWriters::AddOutcome(const File& file, std::vector<std::string>& batch) {
  batch.push_back(OutcomeHead(file));
  if (!file.whole) {
    batch.push_back(
        Formatted("\t[Unarchiver] *************************** %s ends before its length of %ld.\n",
                  file.name.c_str(), static_cast<long>(file.length)));
    return;
  }
  batch.push_back(Formatted("[Unarchiver] Extracted %s length:%d\n", file.name.c_str(),
                            static_cast<int>(file.length)));
}

void FileWriters::FailOn(File& file) {
  // Every file handed over is ended by now (a failure is only met between
  // files, and every file before this one is logged); the writing threads
  // skip what is left, and once they are done none of them touches the
  // folder while the caller cleans up.
  {
    std::unique_lock lock(mutex_);
    failedAt_ = std::min(failedAt_, file.number);
    for (Record& record : records_) {
      if (record.file) progress_.wait(lock, [&] { return record.file->done; });
    }
  }
  std::string why;
  if (file.openError != 0) {
    LogLine(
        "\t[Unarchiver] *************************** Unable to extract archive file. Unable to "
        "open file for writing.\n");
    LogLine("\t[Unarchiver] %s: %s\n", file.name.c_str(), strerror(file.openError));
    why = "unable to open " + file.name + " for writing: " + strerror(file.openError);
  } else {
    // Named, so that a full disk ("No space left on device") reads as one.
    LogLine(
        "\t[Unarchiver] *************************** Unable to extract archive file. Unable to "
        "write %s (%s).\n",
        file.name.c_str(), strerror(file.writeError));
    why = "unable to write " + file.name + ": " + strerror(file.writeError);
  }
  status_ = Status::System(std::move(why));
  // Nothing after the failed file is logged or run; its writer is done.
  records_.clear();
  pending_.clear();
  heldLines_ = 0;
  current_ = nullptr;
}

}  // namespace qv
