/*
 * Keeps one window, its images and its progress value in a single Splash object, which is read and
 * changed on the main thread only and so needs no lock. The setters store values or resize the
 * window, and SplashView::DrawRect later paints from what is stored. For moving stripes
 * SetProgress starts a RedrawThread, whose Redrawer keeps posting redisplay requests. InitSplash
 * has to come first for anything to show, since the other functions skip a missing window.
 */
#include "ui/splash.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "platform/run_loop.h"
#include "platform/system_log.h"
#include "ui/image.h"

namespace qv {

namespace {

// The redraw thread and its cancellation flag. Destroying it cancels the
// thread and waits for it, which takes at most one sleep of the thread.
class RedrawThread {
 public:
  RedrawThread(Redrawer* redrawer, SplashView* view)
      : thread_([this, redrawer, view] { redrawer->runThread(view, cancelled_); }) {}
  ~RedrawThread() {
    cancelled_.store(true);
    thread_.join();  // the thread never waits for the main thread
  }

 private:
  // Declared before thread_ because members are built in declaration order: the flag must exist
  // when the thread starts to read it.
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

// The process-wide splash. Touched on the main thread only.
struct Splash {
  std::unique_ptr<platform::Window> window;
  SplashView view;
  Image image;  // the splash image, empty when none
  int imageWidth = 300;
  int imageHeight = 300;
  int splashBuffer = 0;
  int progress = -100;
  int stripeOffset = 0;
  int stripePeriod = 10;
  Image fill;
  Image background;
  Image stripes;
  std::unique_ptr<Redrawer> redrawer;
  std::unique_ptr<RedrawThread> redrawThread;
};

// Never destroyed: the worker ends the process with exit while the window
// and the redraw thread may still be there.
Splash& TheSplash() {
  // Placement new leaves no destructor to run at exit, and the static pointer makes the
  // construction happen once, even with concurrent first calls.
  alignas(Splash) static unsigned char storage[sizeof(Splash)];
  static Splash* splash = ::new (storage) Splash;
  return *splash;
}

void StdoutLine(const char* text) {
  printf("%s\n", text);
  fflush(stdout);
}

// Runs as a posted task, possibly after SplashCleanup has released the window, so it looks the
// window up afresh.
void RequestRedisplay() {
  Splash& s = TheSplash();
  if (s.window) s.window->SetNeedsDisplay();
}

void CancelRedrawThread(Splash& s) {
  s.redrawThread.reset();
}

void ResizeOnMain(int width, int height) {
  Splash& s = TheSplash();
  platform::Frame old = s.window ? s.window->GetFrame() : platform::Frame{};
  platform::Frame frame;
  // Half of the growth goes to each side: a 300 x 300 window at (0, 0) resized to 500 x 400 moves
  // to (-100, -50), and its centre stays at (150, 150).
  frame.x = old.x - (width - old.width) / 2;
  frame.y = old.y - (height - old.height) / 2;
  frame.width = width;
  frame.height = height;
  printf("[Splash] Resizing to %d %d\n", width, height);
  fflush(stdout);
  if (s.window) s.window->SetFrame(frame);
}

void SizeWithoutBar(Splash& s) {
  ResizeOnMain(s.imageWidth + 2 * s.splashBuffer, s.imageHeight + 2 * s.splashBuffer);
}

}  // namespace

void InitSplash() {
  platform::RunOnMainThread([] {
    Splash& s = TheSplash();
    StdoutLine("[Splash] Initing splash...");
    s.redrawThread.reset();
    s.window.reset();
    platform::Frame frame{0, 0, s.imageWidth, s.imageHeight};
    SplashView* view = &s.view;
    s.window = platform::Window::Create(
        frame, [view](platform::RgbSurface& surface) { view->DrawRect(surface); });
    StdoutLine("[Splash] Loading images...");
    s.fill = LoadBgrImage(FillImageData(), kFillWidth, kBarHeight);
    s.stripes = LoadBgrImage(StripeImageData(), kStripeWidth, kBarHeight);
    s.background = LoadBgrImage(BackgroundImageData(), kFillWidth, kBarHeight);
    s.stripePeriod = 10;
  });
}

void configureSplash(const std::string& imagePath) {
  platform::RunOnMainThread([&] {
    Splash& s = TheSplash();
    printf("[Splash] configureSplash with URL %s\n", imagePath.c_str());
    fflush(stdout);
    s.image = LoadPngImage(imagePath);
    s.imageWidth = s.image.width;
    s.imageHeight = s.image.height;
    SizeWithoutBar(s);
    platform::SystemLogF("Image Size: %.0f : %.0f", static_cast<double>(s.imageWidth),
                         static_cast<double>(s.imageHeight));
  });
}

void ResizeSplash(int width, int height) {
  platform::RunOnMainThread([&] { ResizeOnMain(width, height); });
}

void ShowSplash() {
  platform::RunOnMainThread([] {
    Splash& s = TheSplash();
    platform::SystemLog("ShowSplash");
    if (!s.window) return;
    s.window->Center();
    s.window->Show();
  });
}

void HideSplash() {
  platform::RunOnMainThread([] {
    Splash& s = TheSplash();
    platform::SystemLog("HideSplash");
    if (s.window) s.window->Hide();
  });
}

void SplashCleanup() {
  platform::SystemLog("Called splash.cleanup");
  platform::RunOnMainThread([] {
    Splash& s = TheSplash();
    platform::SystemLog("Synced call to splash.cleanup");
    if (s.window) s.window->Hide();
    CancelRedrawThread(s);
    s.window.reset();
  });
}

void SetProgress(int value) {
  platform::RunOnMainThread([value] {
    Splash& s = TheSplash();
    // 250 becomes 100 and -150 becomes 0, while -50 stays: DrawRect then paints no bar, but the
    // window keeps the room for it.
    int clamped = value > 100 ? 100 : value < -100 ? 0 : value;
    if (clamped == s.progress) return;
    // The frame changes only on leaving -100 or returning to it. The early return above ensures
    // that the new value is not -100 in this first case.
    if (s.progress == -100)
      ResizeOnMain(s.imageWidth + 2 * s.splashBuffer,
                   s.imageHeight + 2 * s.splashBuffer + kBarHeight);
    else if (clamped == -100)
      SizeWithoutBar(s);
    // The old thread is joined before a new one is made, so at most one runs, and any change away
    // from -1 stops the animation.
    CancelRedrawThread(s);
    if (clamped == -1) {
      if (!s.redrawer) s.redrawer = std::make_unique<Redrawer>();
      s.redrawThread = std::make_unique<RedrawThread>(s.redrawer.get(), &s.view);
    }
    s.progress = clamped;
    if (s.window) s.window->SetNeedsDisplay();
  });
}

std::optional<int> SplashBufferFromText(const std::string& text) {
  // strtol sets errno on overflow but never clears it, so an older ERANGE would be taken for this
  // call's. "12px" gives 12, "-5" gives none.
  errno = 0;
  long points = strtol(text.c_str(), nullptr, 10);
  if (errno == ERANGE || points < 0 || points > kMaxSplashBuffer) return std::nullopt;
  return static_cast<int>(points);
}

void SetSplashBuffer(int points) {
  platform::RunOnMainThread([points] { TheSplash().splashBuffer = points; });
}

void SplashView::DrawRect(platform::RgbSurface& surface) {
  Splash& s = TheSplash();
  int w = surface.width;
  int h = surface.height;
  std::fill(surface.pixels.begin(), surface.pixels.end(), 0xff);
  // The image hangs from the top edge, less the border, which leaves the bar's room below: a 300 x
  // 300 image with border 10 in a 320 x 340 view goes to (10, 30).
  DrawImage(surface, s.image, (w - s.imageWidth) / 2, h - s.imageHeight - s.splashBuffer);
  if (s.progress >= 0) {
    // Integer division rounds down: 33 percent of 320 is 105. The last fill tile may reach past
    // this column, so the background is drawn after it, from here on, and covers the excess.
    int filled = s.progress == 100 ? w : w * s.progress / 100;
    // Neighbouring tiles overlap by one pixel, so each tile's darker last
    // column is covered by the next tile.
    if (filled > 0 && !s.fill.Empty())
      for (int x = 0; x < filled; x += s.fill.width - 1) DrawImage(surface, s.fill, x, 0);
    if (!s.background.Empty())
      for (int x = filled; x < w; x += s.background.width - 1)
        DrawImage(surface, s.background, x, 0);
  } else if (s.progress == -1 && !s.stripes.Empty()) {
    // The offset counts 1 to 10, then 0, so the first tile starts between -10 and 0 and leaves no
    // gap at the left edge.
    s.stripeOffset = s.stripeOffset < s.stripePeriod ? s.stripeOffset + 1 : 0;
    for (int x = s.stripeOffset - 10; x < w; x += s.stripes.width)
      DrawImage(surface, s.stripes, x, 0);
  }
}

void Redrawer::runThread(SplashView* /*view*/, const std::atomic<bool>& cancelled) {
  platform::SystemLog("Redrawer running!\n");
  if (cancelled.load()) return;
  // The flag is read after the post, so one last request may still follow a cancellation.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    platform::PostToMainThread(RequestRedisplay);
  } while (!cancelled.load());
}

SplashState GetSplashState() {
  SplashState state;
  platform::RunOnMainThread([&] {
    Splash& s = TheSplash();
    // These two are filled in even without a window; the other fields then keep their defaults.
    state.progress = s.progress;
    state.animating = s.redrawThread != nullptr;
    if (!s.window) return;
    state.hasWindow = true;
    state.shown = s.window->IsShown();
    state.onDisplay = s.window->HasDisplay();
    state.frame = s.window->GetFrame();
    state.drawCount = s.window->DrawCount();
    state.surface = s.window->Surface();
  });
  return state;
}

SplashView* TheSplashView() {
  return &TheSplash().view;
}

}  // namespace qv
