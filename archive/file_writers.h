// FileWriters: the threads that create and fill an archive's files while the
// unarchiver goes on reading, hashing and parsing the stream behind them.
//
// A runtime has tens of thousands of small files, and creating one costs the
// file system more than its bytes do: on the unarchiver's own thread that,
// not the decoder, set the pace of an extraction. The unarchiver hands each
// file over in archive order (Begin, Append..., End); one writing thread
// writes it from start to end, several files are written at once, and the
// data waiting to be written is bounded (kWriterBudget). The files of one
// folder are written by one thread in archive order, so a name given again
// is written after the earlier file of that name and nobody waits for it.
//
// What the unarchiver says about its entries goes through Say and After and
// comes out in archive order, as if every file were written the moment its
// entry was read: an entry's lines wait for the files before it, and a
// file's own outcome ("Extracting to file ...", then "Extracted ..." or why
// it could not be written) is logged in its place. A file that cannot be
// opened or written stops the writers on the unarchiver's thread, once
// everything before it is logged and no writing thread touches the folder
// any more: status() then says why, nothing after it is created, said or
// run, and the unarchiver ends the extraction.
//
// With no writing thread (threads 0, or none could be started) every file is
// written on the caller's thread while it is handed over, as it always was.
// One thread, the unarchiver's, calls every method.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/status.h"

namespace qv {

// The most file data handed over and not yet written, in bytes.
inline constexpr size_t kWriterBudget = 2 * 1048576;

// How many writing threads an archive of its own gets: two, one on a single
// core. Measured on a runtime-sized archive of 31,742 files on ext4, two
// take a fifth off the extraction; with each folder's files on one thread,
// four took nothing more than two on a JDK-sized one of 30,000 files (on a
// loaded machine).
int DefaultWriterThreads();

class FileWriters {
 public:
  // Threads are started with the first file.
  explicit FileWriters(int threads);
  // Stops and joins the threads; whatever was not drained is dropped.
  ~FileWriters();
  FileWriters(const FileWriters&) = delete;
  FileWriters& operator=(const FileWriters&) = delete;

  // Logs one line of the current entry, in archive order.
  void Say(std::string line);
  // Runs `step` on the caller's thread once every file handed over so far
  // is written and logged: for what needs the file whole (its mode, its
  // pack200 turn).
  void After(std::function<void()> step);

  // The next file: created at `path` (never through a link planted there)
  // with `length` bytes to come; `name` names it in the log.
  void Begin(const std::string& path, const std::string& name, int64_t length);
  // Bytes of the current file, copied; blocks while kWriterBudget bytes
  // wait to be written.
  void Append(const uint8_t* bytes, size_t count);
  // The current file has been handed over whole, or (`whole` false) its
  // data ended before its length: it is then removed once closed, and
  // logged as ending early.
  void End(bool whole);

  // Waits until no file handed over is still open at `path`: a folder made
  // there must not meet a file being written. Only that file's writer is
  // waited for.
  void WaitFor(const std::string& path);

  // Waits until every file handed over is written and everything said is
  // logged, or until a file has failed (status() tells).
  void Drain();

  // Ok, or why the writers stopped: a file that could not be opened or
  // written (Status::kSystem).
  const Status& status() const { return status_; }

 private:
  struct File;
  struct Record;

  struct Lane;

  void StartThreads();
  // Lets the thread of its folder take `file`; the lock is held.
  void Publish(File& file);
  // The thread of `lane`: writes its files one after the other.
  void WriterLoop(Lane* lane);
  // Writes `file` from open to close; the lock is held on entry and exit.
  void WriteFile(File& file, std::unique_lock<std::mutex>& lock);
  // Logs and pops the records at the front whose files are done, and waits
  // for the front ones while more than `keep` records are left.
  void Retire(size_t keep);
  // "Extracting to file ...", the first line of a file's outcome.
  static std::string OutcomeHead(const File& file);
  // A file written or cut short: its outcome's lines, added to `batch`.
  static void AddOutcome(const File& file, std::vector<std::string>& batch);
  void FailOn(File& file);

  const int threads_;
  bool started_ = false;
  std::vector<std::thread> workers_;
  // Caller's side only: what is still to be logged, in archive order, and
  // for each path of a file in it that is not retired yet, the last file
  // handed over there.
  std::deque<Record> records_;
  std::unordered_map<std::string, File*> pending_;
  size_t heldLines_ = 0;  // lines in records_
  File* current_ = nullptr;
  uint64_t handedOver_ = 0;
  // Which thread writes each folder's files; the last folder is kept apart
  // since files come folder by folder.
  std::unordered_map<std::string, size_t> laneOfFolder_;
  std::string lastFolder_;
  size_t lastLane_ = 0;
  size_t nextLane_ = 0;

  std::mutex mutex_;                  // guards everything below and each File's shared part
  std::condition_variable progress_;  // caller: a file done, or budget freed
  // One a writing thread, made with the writers (never resized): what each
  // thread is to write next, woken when it has a file or must stop.
  std::vector<Lane> lanes_;
  std::vector<std::vector<uint8_t>> spare_;  // emptied chunks, their memory kept
  size_t spareBytes_ = 0;                    // their capacities
  size_t held_ = 0;                          // bytes handed over and not yet written
  // The first file in archive order known to have failed: nothing after
  // it is created or written.
  uint64_t failedAt_ = UINT64_MAX;
  bool stop_ = false;
  // Caller's side only: set once a file failed; everything after is dropped.
  Status status_;
};

}  // namespace qv
