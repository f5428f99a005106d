// The splash on a real X server: a worker drives it while the main thread
// runs the loop; screenshots of the server's screen show what it shows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "../common/temp_dir.h"
#include "on_worker.h"
#include "png_fixture.h"
#include "ui/image.h"
#include "ui/splash.h"
#include "xvfb.h"

namespace qv {
namespace {

using testing::Screenshot;

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;

// True when the screen shows `surface` with its top-left corner at (x, y).
bool Shows(const Screenshot& shot, const platform::RgbSurface& surface, int x, int y) {
  if (shot.width != kScreenWidth || surface.width == 0) return false;
  for (int row = 0; row < surface.height; ++row)
    for (int col = 0; col < surface.width; ++col) {
      const uint8_t* p = &surface.pixels[(static_cast<size_t>(row) * surface.width + col) * 3];
      uint32_t want = (uint32_t{p[0]} << 16) | (p[1] << 8) | p[2];
      if (shot.At(x + col, y + row) != want) return false;
    }
  return true;
}

bool AllBlack(const Screenshot& shot) {
  if (shot.width != kScreenWidth) return false;
  for (uint8_t byte : shot.rgb)
    if (byte != 0) return false;
  return true;
}

// Screenshots until `ok` holds for one (the server draws asynchronously),
// for up to a minute (under ASan on a loaded machine the splash took 15 s to
// draw once); returns
// the last.
template <class Pred>
Screenshot ShootUntil(const testing::Xvfb& x, Pred ok) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Screenshot shot;
  for (;;) {
    shot = x.Shoot();
    if (ok(shot) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return shot;
}

// True when the bottom bar row of the window at (x, y) shows the stripes,
// at any shift.
bool ShowsStripes(const Screenshot& shot, int x, int y, int w, int h) {
  if (shot.width != kScreenWidth) return false;
  Image stripes = LoadBgrImage(StripeImageData(), kStripeWidth, kBarHeight);
  const uint8_t* bottom = stripes.data.data() + (kBarHeight - 1) * stripes.rowBytes;
  for (int shift = 0; shift < 10; ++shift) {
    bool all = true;
    for (int col = 0; col < w && all; ++col) {
      const uint8_t* p = bottom + ((col + 10 - shift) % 10) * 3;
      uint32_t want = (uint32_t{p[0]} << 16) | (p[1] << 8) | p[2];
      all = shot.At(x + col, y + h - 1) == want;
    }
    if (all) return true;
  }
  return false;
}

// The bar row at the bottom of a window whose top-left corner is (x, y).
std::vector<uint32_t> BarRow(const Screenshot& shot, int x, int y, int w, int h) {
  std::vector<uint32_t> row;
  for (int col = 0; col < w; ++col) row.push_back(shot.At(x + col, y + h - 1));
  return row;
}

TEST(SplashOnX11, CentredDrawnAnimatedAndGone) {
  testing::Xvfb xvfb(kScreenWidth, kScreenHeight);
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  testing::TempDir dir;
  ASSERT_TRUE(testing::WriteSolidPng(dir / "logo.png", 400, 200, 0x2080c0));

  testing::OnWorker([&] {
    InitSplash();
    SetSplashBuffer(10);
    configureSplash(dir / "logo.png");
    ShowSplash();
    SetProgress(50);
    SplashState state = GetSplashState();
    ASSERT_TRUE(state.onDisplay);
    const int x = (kScreenWidth - 420) / 2, y = (kScreenHeight - 238) / 2;
    EXPECT_EQ(state.frame.x, x);
    EXPECT_EQ(state.frame.y, y);
    ASSERT_EQ(state.surface.width, 420);
    ASSERT_EQ(state.surface.height, 238);
    Screenshot shot =
        ShootUntil(xvfb, [&](const Screenshot& s) { return Shows(s, state.surface, x, y); });
    ASSERT_TRUE(Shows(shot, state.surface, x, y));
    EXPECT_EQ(shot.At(x + 10, y + 10), 0x2080c0u);         // image one buffer below the top
    EXPECT_EQ(shot.At(x + 209, y + 237 - 17), 0xbecdf5u);  // fill tile top row
    EXPECT_EQ(shot.At(x + 210, y + 237 - 17), 0xdadadau);  // background from 210
    EXPECT_EQ(shot.At(x - 1, y), 0u);                      // the black root beside the window

    // A normal window mapped over the whole screen does not cover it.
    pid_t logo = -1;
    const char* argv[] = {"xlogo",     "-display",     xvfb.display().c_str(),
                          "-geometry", "1024x768+0+0", nullptr};
    ASSERT_EQ(posix_spawnp(&logo, "xlogo", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    shot = ShootUntil(xvfb, [&](const Screenshot& s) {
      return s.width == kScreenWidth && s.At(5, 5) != 0 && Shows(s, state.surface, x, y);
    });
    EXPECT_NE(shot.At(5, 5), 0u) << "xlogo did not show";
    EXPECT_TRUE(Shows(shot, state.surface, x, y));
    kill(logo, SIGTERM);
    waitpid(logo, nullptr, 0);
    ShootUntil(xvfb,
               [](const Screenshot& s) { return s.width == kScreenWidth && s.At(5, 5) == 0; });

    // Stripes: two screenshots a little apart differ in the bar only.
    SetProgress(-1);
    Screenshot first =
        ShootUntil(xvfb, [&](const Screenshot& s) { return ShowsStripes(s, x, y, 420, 238); });
    ASSERT_TRUE(ShowsStripes(first, x, y, 420, 238));
    std::vector<uint32_t> before = BarRow(first, x, y, 420, 238);
    Screenshot second = ShootUntil(xvfb, [&](const Screenshot& s) {
      return s.width == kScreenWidth && BarRow(s, x, y, 420, 238) != before;
    });
    EXPECT_NE(BarRow(second, x, y, 420, 238), before);
    EXPECT_TRUE(ShowsStripes(second, x, y, 420, 238));
    for (int row : {10, 100, 200})
      EXPECT_EQ(second.At(x + 200, y + row), first.At(x + 200, y + row));

    // The bar goes: 18 rows less, around the same centre.
    SetProgress(-100);
    state = GetSplashState();
    EXPECT_EQ(state.frame.y, y + 9);
    ASSERT_EQ(state.surface.height, 220);
    shot = ShootUntil(xvfb, [&](const Screenshot& s) { return Shows(s, state.surface, x, y + 9); });
    EXPECT_TRUE(Shows(shot, state.surface, x, y + 9));
    EXPECT_EQ(shot.At(x + 10, y + 8), 0u);

    HideSplash();
    EXPECT_TRUE(AllBlack(ShootUntil(xvfb, AllBlack)));
    ShowSplash();
    EXPECT_FALSE(AllBlack(ShootUntil(xvfb, [](const Screenshot& s) { return !AllBlack(s); })));

    SplashCleanup();
    EXPECT_TRUE(AllBlack(ShootUntil(xvfb, AllBlack)));
    ShowSplash();
    SetProgress(70);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(AllBlack(xvfb.Shoot()));
  });
}

}  // namespace
}  // namespace qv
