// The splash window: the application's image on a white ground with an
// optional progress bar along the bottom edge, shown while the wrapper
// installs.
//
// One process-wide splash. The operations may be called from any thread;
// each carries out its work on the main thread (platform/run_loop.h) and
// returns when it is done, so the main thread must be running its loop
// when another thread calls them. On the main thread they run directly.
// None of them reports failure: without a window they change nothing on
// screen, and an image that cannot be read is a 0 x 0 image.
//
// Messages: "[Splash] ..." lines go to standard output; "Image Size",
// "ShowSplash", "HideSplash", "Called splash.cleanup", "Synced call to
// splash.cleanup" and "Redrawer running!" go to the system log.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/window.h"

namespace qv {

// Creates the window (300 x 300 until configureSplash, hidden), its view
// and the three bar images.
void InitSplash();

// Loads the splash image from a PNG file and sizes the window to it plus
// the splash buffer on every side.
void configureSplash(const std::string& imagePath);

// Gives the window the new size, keeping its centre where it is.
void ResizeSplash(int width, int height);

// Shows the window above normal windows, centred on the screen.
void ShowSplash();

// Hides the window; it can be shown again.
void HideSplash();

// Hides and closes the window for good and stops the stripe animation.
void SplashCleanup();

// Sets the bar: -100 no bar, -1 moving stripes, 0 to 100 a determinate bar,
// other negative values an empty bar area. Values above 100 become 100,
// values below -100 become 0. The same value again changes nothing.
void SetProgress(int value);

// Sets the white border around the image, in points.
void SetSplashBuffer(int points);

// The widest border taken from the "splash_buffer" property.
inline constexpr int kMaxSplashBuffer = 1024;

// The border a "splash_buffer" value asks for, read as a decimal integer
// the way strtol reads it (no digits: 0); none when it is below 0 or above
// kMaxSplashBuffer, where the window would be larger than any screen or
// its size would overflow.
std::optional<int> SplashBufferFromText(const std::string& text);

// The window's content view. DrawRect draws the whole view into `surface`
// (its size is the view's size; origin at the bottom left). Each call with
// the stripe animation on advances the stripes by one pixel. Main thread.
class SplashView {
 public:
  void DrawRect(platform::RgbSurface& surface);
};

// Runs the stripe animation: until `cancelled` is set, asks every 0.03
// seconds for a redisplay of `view` on the main thread without waiting.
class Redrawer {
 public:
  void runThread(SplashView* view, const std::atomic<bool>& cancelled);
};

// What the splash looks like right now, for tests and diagnostics. Taken
// on the main thread like the operations above.
struct SplashState {
  bool hasWindow = false;
  bool shown = false;
  bool onDisplay = false;  // a real window system shows it
  platform::Frame frame;
  int progress = 0;
  bool animating = false;  // a redraw thread runs
  uint64_t drawCount = 0;
  platform::RgbSurface surface;  // as drawn last
};
SplashState GetSplashState();

// The splash's view (one per process; it lives as long as the process).
SplashView* TheSplashView();

}  // namespace qv
