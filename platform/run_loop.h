// The main thread's run loop: the stand-in for the shared application
// object, its `run` event loop and synchronous work on the main queue.
//
// The loop polls a wake-up descriptor for posted work plus any descriptors
// added with WatchDescriptor (the display connection, the URL socket).
// Everything here is safe from any thread unless it says otherwise.
#pragma once

#include <functional>

namespace qv::platform {

// Records the calling thread as the main thread and creates the loop. The
// first call wins; later calls do nothing. Call it early on the thread that
// will run the loop (the programs' main).
void InitMainThread();

// True on the thread that called InitMainThread.
bool IsMainThread();

// Runs `fn` on the main thread and returns when it has run; runs it
// directly when called on the main thread.
void RunOnMainThread(const std::function<void()>& fn);

// Queues `fn` for the main thread and returns at once.
void PostToMainThread(std::function<void()> fn);

// Calls `onReadable` on the main thread whenever `fd` is readable (or has
// hung up). Call on the main thread before or while the loop runs.
void WatchDescriptor(int fd, std::function<void()> onReadable);
void UnwatchDescriptor(int fd);

// Runs the loop on the main thread. Returns only after StopRunLoop (used by
// tests); the programs' workers end the process instead.
void RunMainLoop();

// Makes RunMainLoop return after the work in hand.
void StopRunLoop();

}  // namespace qv::platform
