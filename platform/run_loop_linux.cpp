/*
 * Lets other threads hand work to one main thread, which sleeps in poll until something arrives.
 * Posted functions enter a mutex-guarded queue, and a write to an eventfd ends the sleep. Each
 * turn drains the queue, rebuilds the poll list from the watches and calls the callbacks of ready
 * descriptors. Whichever thread first reaches InitMainThread, even through TheLoop, becomes the
 * main one, so call it there before other threads start.
 */
#include "platform/run_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::platform {

namespace {

struct Loop {
  std::thread::id mainThread;
  int wakeFd = -1;
  std::mutex mutex;  // guards queue and stop
  std::deque<std::function<void()>> queue;
  bool stop = false;
  // Touched on the main thread only.
  std::map<int, std::function<void()>> watches;
};

std::once_flag gInitOnce;
Loop* gLoop = nullptr;  // never destroyed: workers may post while the process exits

Loop& TheLoop() {
  InitMainThread();
  return *gLoop;
}

void Wake(Loop& loop) {
  // The eventfd adds up its writes: three wakes before a read leave 3, and one read clears them
  // all.
  uint64_t one = 1;
  ssize_t ignored = write(loop.wakeFd, &one, sizeof one);
  (void)ignored;
}

// Runs everything queued so far; returns false once stop was asked for.
bool Drain(Loop& loop) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(loop.mutex);
      // Stop counts only once the queue is empty, so work already queued still runs.
      if (loop.queue.empty()) return !loop.stop;
      fn = std::move(loop.queue.front());
      loop.queue.pop_front();
    }
    // Runs with the mutex released, so fn may itself post work or stop the loop without deadlock.
    fn();
  }
}

}  // namespace

void InitMainThread() {
  std::call_once(gInitOnce, [] {
    gLoop = new Loop;
    gLoop->mainThread = std::this_thread::get_id();
    gLoop->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  });
}

bool IsMainThread() {
  return std::this_thread::get_id() == TheLoop().mainThread;
}

void PostToMainThread(std::function<void()> fn) {
  Loop& loop = TheLoop();
  {
    std::lock_guard lock(loop.mutex);
    loop.queue.push_back(std::move(fn));
  }
  Wake(loop);
}

void RunOnMainThread(const std::function<void()>& fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  bool done = false;
  PostToMainThread([&] {
    fn();
    // Signalled under the lock: the waiter's stack owns these variables, and it could otherwise
    // return and destroy them before notify_one ran.
    std::lock_guard lock(doneMutex);
    done = true;
    doneSignal.notify_one();
  });
  std::unique_lock lock(doneMutex);
  doneSignal.wait(lock, [&] { return done; });
}

void WatchDescriptor(int fd, std::function<void()> onReadable) {
  TheLoop().watches[fd] = std::move(onReadable);
}

void UnwatchDescriptor(int fd) {
  TheLoop().watches.erase(fd);
}

void StopRunLoop() {
  Loop& loop = TheLoop();
  {
    std::lock_guard lock(loop.mutex);
    loop.stop = true;
  }
  Wake(loop);
}

void RunMainLoop() {
  Loop& loop = TheLoop();
  for (;;) {
    if (!Drain(loop)) break;
    std::vector<pollfd> fds;
    fds.push_back({loop.wakeFd, POLLIN, 0});
    for (const auto& [fd, fn] : loop.watches) fds.push_back({fd, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      ssize_t ignored = read(loop.wakeFd, &count, sizeof count);
      (void)ignored;
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto it = loop.watches.find(fds[i].fd);
      // A callback may unwatch itself or others; look it up each time.
      if (it != loop.watches.end()) {
        // Copied because a callback that unwatches itself would destroy the stored function while
        // it runs.
        std::function<void()> fn = it->second;
        fn();
      }
    }
  }
  // Cleared so that a later RunMainLoop does not return at once.
  std::lock_guard lock(loop.mutex);
  loop.stop = false;
}

}  // namespace qv::platform
