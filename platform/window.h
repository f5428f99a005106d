// A borderless window that shows an RGB pixel surface: the stand-in for the
// platform's borderless window, its content view and its redisplay.
//
// The window does no drawing of its own. Whenever it needs its content (an
// expose, a redisplay request, a new size) it calls its drawer with a
// surface of its current size and then shows that surface. With a display
// (DISPLAY names one that opens) the window is a real X11 window; without
// one it is headless: the drawer still runs, nothing is shown, no error.
//
// Every member is called on the main thread (platform/run_loop.h), which
// must run the loop for the window to see expose events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qv::platform {

// An RGB surface, 8 bits per sample. Coordinates have their origin at the
// bottom-left corner, as the drawing code describes them; the rows are
// stored from the top row down, the way a screen shows them.
struct RgbSurface {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3 bytes, top row first

  void Resize(int w, int h);
  // The pixel at (x, y) counted from the bottom left; nullptr outside.
  uint8_t* At(int x, int y);
  const uint8_t* At(int x, int y) const;
};

// A window frame in screen coordinates (top-left origin of the screen).
struct Frame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class Window {
 public:
  using Drawer = std::function<void(RgbSurface&)>;

  // Opens the X11 backend when a display opens, else the headless one. The
  // window starts hidden with the given frame.
  static std::unique_ptr<Window> Create(const Frame& frame, Drawer drawer);

  virtual ~Window() = default;

  // Between Show and Hide.
  virtual bool IsShown() const = 0;
  // True for a window on a real display, false for the headless backend.
  virtual bool HasDisplay() const = 0;

  virtual Frame GetFrame() const = 0;
  // Moves and resizes the window and redraws it at once.
  virtual void SetFrame(const Frame& frame) = 0;
  // Places the window at the centre of the screen (the headless screen has
  // no size; its window is left where it is).
  virtual void Center() = 0;
  // Maps the window above normal windows and raises it.
  virtual void Show() = 0;
  // Unmaps it; it can be shown again.
  virtual void Hide() = 0;
  // Asks for a redraw in a coming turn of the loop; requests made before
  // that turn are served by one redraw.
  void SetNeedsDisplay();
  // Draws and shows the surface now if a redraw was asked for.
  void DisplayIfNeeded();

  // The surface as it was drawn last, and how many times it was drawn.
  const RgbSurface& Surface() const { return surface_; }
  uint64_t DrawCount() const { return drawCount_; }

 protected:
  explicit Window(Drawer drawer) : drawer_(std::move(drawer)) {}
  // Runs the drawer over a surface of the frame's size and shows it.
  void Redraw();
  // Shows surface_ on the screen (nothing for the headless backend).
  virtual void Present() = 0;

  RgbSurface surface_;

 private:
  Drawer drawer_;
  uint64_t drawCount_ = 0;
  bool needsDisplay_ = false;
  bool redrawPosted_ = false;
  // Posted redraws hold a weak reference, so that one queued before the
  // window closes finds it gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace qv::platform
