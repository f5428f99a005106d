// The main-thread loop under load: many threads hand work over while URL
// events and redisplay requests arrive, and nothing is lost.
#include "platform/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/url_socket.h"
#include "platform/window.h"
#include "tests/common/temp_dir.h"

namespace qv::platform {
namespace {

TEST(RunLoopTest, CallsUrlEventsAndRedrawsInterleaved) {
  unsetenv("DISPLAY");
  InitMainThread();
  ASSERT_TRUE(IsMainThread());
  testing::TempDir dir;
  std::string folder = dir / "urls";

  // Touched on the main thread only: no lock, TSan would see a race.
  int counter = 0;
  std::set<std::string> received;
  int draws = 0;
  std::unique_ptr<Window> window =
      Window::Create(Frame{0, 0, 16, 8}, [&](RgbSurface&) { ++draws; });
  ASSERT_EQ(ListenForUrls(folder, "loop.sock",
                          [&](const std::string& url) {
                            EXPECT_TRUE(IsMainThread());
                            received.insert(url);
                          }),
            0);

  constexpr int kThreads = 6;
  constexpr int kCalls = 300;
  constexpr int kUrls = 20;
  std::atomic<int> senderFailures{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        RunOnMainThread([&] {
          EXPECT_TRUE(IsMainThread());
          ++counter;
          // Called on the main thread: runs at once, no deadlock.
          RunOnMainThread([&] { ++counter; });
        });
        if (i % 3 == 0) PostToMainThread([&] { window->SetNeedsDisplay(); });
        if (i % (kCalls / kUrls) == 0 &&
            !SendUrl(folder, "loop.sock", "u://" + std::to_string(t) + "/" + std::to_string(i))
                 .empty())
          ++senderFailures;
      }
      ++finished;
    });
  }
  // Once all workers are done, waits for the loop to read every URL sent.
  std::thread waiter([&] {
    while (finished.load() < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 500; ++i) {
      size_t count = 0;
      RunOnMainThread([&] { count = received.size(); });
      if (count == size_t{kThreads} * kUrls) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    StopRunLoop();
  });
  RunMainLoop();
  for (auto& w : workers) w.join();
  waiter.join();
  EXPECT_EQ(counter, 2 * kThreads * kCalls);
  EXPECT_EQ(senderFailures.load(), 0);
  EXPECT_EQ(received.size(), size_t{kThreads} * kUrls);
  EXPECT_GE(draws, 1);
  window->DisplayIfNeeded();
  StopListeningForUrls();
  window.reset();
}

}  // namespace
}  // namespace qv::platform
