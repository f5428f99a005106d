/*
 * Redraws a window's RGB surface, at once or through one posted task that several requests share.
 * A redraw fits the surface to the frame, runs the drawer, then calls the backend's Present.
 * Creation tries X11 first and falls back to a headless window.
 */
#include "platform/window.h"

#include <algorithm>

#include "platform/run_loop.h"

namespace qv::platform {

std::unique_ptr<Window> CreateX11Window(const Frame& frame, Window::Drawer drawer);

void RgbSurface::Resize(int w, int h) {
  width = std::max(w, 0);
  height = std::max(h, 0);
  pixels.assign(static_cast<size_t>(width) * height * 3, 0);
}

uint8_t* RgbSurface::At(int x, int y) {
  if (x < 0 || y < 0 || x >= width || y >= height) return nullptr;
  // Flips y, since rows are stored top first: with width 5 and height 4, (2, 0) gives (3 * 5 + 2)
  // * 3 = byte 51.
  return &pixels[(static_cast<size_t>(height - 1 - y) * width + x) * 3];
}

const uint8_t* RgbSurface::At(int x, int y) const {
  return const_cast<RgbSurface*>(this)->At(x, y);
}

void Window::SetNeedsDisplay() {
  needsDisplay_ = true;
  if (redrawPosted_) return;
  redrawPosted_ = true;
  std::weak_ptr<int> alive = alive_;
  PostToMainThread([this, alive] {
    if (alive.expired()) return;
    // Cleared before drawing, so a request made by the drawer posts a new task.
    redrawPosted_ = false;
    DisplayIfNeeded();
  });
}

void Window::DisplayIfNeeded() {
  if (!needsDisplay_) return;
  Redraw();
}

void Window::Redraw() {
  // Cleared first, so a request from within the drawer survives this redraw.
  needsDisplay_ = false;
  Frame frame = GetFrame();
  if (surface_.width != frame.width || surface_.height != frame.height)
    surface_.Resize(frame.width, frame.height);
  if (drawer_) drawer_(surface_);
  ++drawCount_;
  Present();
}

namespace {

// No display: the window keeps its frame and draws, and nothing is shown.
class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(const Frame& frame, Drawer drawer) : Window(std::move(drawer)), frame_(frame) {}

  bool IsShown() const override { return shown_; }
  bool HasDisplay() const override { return false; }
  Frame GetFrame() const override { return frame_; }
  void SetFrame(const Frame& frame) override {
    // Stored before Redraw, which sizes the surface from GetFrame.
    frame_ = frame;
    Redraw();
  }
  void Center() override {}
  void Show() override { shown_ = true; }
  void Hide() override { shown_ = false; }

 protected:
  void Present() override {}

 private:
  Frame frame_;
  bool shown_ = false;
};

}  // namespace

std::unique_ptr<Window> Window::Create(const Frame& frame, Drawer drawer) {
  // The drawer is copied here because the fallback below still needs it.
  if (auto window = CreateX11Window(frame, drawer)) return window;
  return std::make_unique<HeadlessWindow>(frame, std::move(drawer));
}

}  // namespace qv::platform
