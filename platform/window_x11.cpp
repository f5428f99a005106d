// X11 backend of the window: a borderless (override-redirect) window kept
// above normal windows, its display connection watched by the run loop.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>

#include "platform/run_loop.h"
#include "platform/window.h"

namespace qv::platform {

namespace {

// Shift and width of a colour mask of the visual.
struct Channel {
  int shift = 0;
  unsigned long max = 0;
  explicit Channel(unsigned long mask) {
    if (mask == 0) return;
    while (!(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    max = mask;
  }
  unsigned long Encode(uint8_t value) const { return ((value * max + 127) / 255) << shift; }
};

class X11Window final : public Window {
 public:
  X11Window(Display* display, const Frame& frame, Drawer drawer)
      : Window(std::move(drawer)), display_(display), frame_(frame) {
    screen_ = DefaultScreen(display_);
    visual_ = DefaultVisual(display_, screen_);
    depth_ = DefaultDepth(display_, screen_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;  // no border, no title bar, no manager
    attrs.background_pixel = WhitePixel(display_, screen_);
    attrs.event_mask = ExposureMask | VisibilityChangeMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen_), frame_.x, frame_.y,
                            std::max(frame_.width, 1), std::max(frame_.height, 1), 0,
                            CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    // Window managers that look at override-redirect windows at all keep
    // these above normal windows; we also raise it whenever it is covered.
    Atom state = XInternAtom(display_, "_NET_WM_STATE", False);
    Atom above = XInternAtom(display_, "_NET_WM_STATE_ABOVE", False);
    XChangeProperty(display_, window_, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&above), 1);
    Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
    Atom splash = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_SPLASH", False);
    XChangeProperty(display_, window_, type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&splash), 1);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    WatchDescriptor(ConnectionNumber(display_), [this] { Pump(); });
    Pump();
  }

  ~X11Window() override {
    UnwatchDescriptor(ConnectionNumber(display_));
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);  // flushes the destruction
  }

  bool IsShown() const override { return shown_; }
  bool HasDisplay() const override { return true; }
  Frame GetFrame() const override { return frame_; }

  void SetFrame(const Frame& frame) override {
    frame_ = frame;
    XMoveResizeWindow(display_, window_, frame_.x, frame_.y, std::max(frame_.width, 1),
                      std::max(frame_.height, 1));
    UpdateMapping();
    Redraw();
  }

  void Center() override {
    frame_.x = (DisplayWidth(display_, screen_) - frame_.width) / 2;
    frame_.y = (DisplayHeight(display_, screen_) - frame_.height) / 2;
    XMoveWindow(display_, window_, frame_.x, frame_.y);
    Pump();
  }

  void Show() override {
    shown_ = true;
    UpdateMapping();
    if (mapped_) XRaiseWindow(display_, window_);
    Pump();
  }

  void Hide() override {
    shown_ = false;
    UpdateMapping();
    Pump();
  }

 protected:
  void Present() override {
    if (mapped_ && surface_.width > 0 && surface_.height > 0) {
      FillImage();
      XPutImage(display_, window_, gc_, image_.get(), 0, 0, 0, 0, surface_.width, surface_.height);
    }
    Pump();
  }

 private:
  struct ImageDeleter {
    void operator()(XImage* image) const {
      image->data = nullptr;  // the pixels belong to imageData_
      XDestroyImage(image);
    }
  };

  // X cannot show a window without area: an empty frame stays unmapped.
  void UpdateMapping() {
    bool want = shown_ && frame_.width > 0 && frame_.height > 0;
    if (want == mapped_) return;
    mapped_ = want;
    if (mapped_)
      XMapRaised(display_, window_);
    else
      XUnmapWindow(display_, window_);
  }

  // Converts the surface into the visual's pixel format.
  void FillImage() {
    int w = surface_.width;
    int h = surface_.height;
    if (!image_ || image_->width != w || image_->height != h) {
      image_.reset();
      imageData_.assign(static_cast<size_t>(w) * h * 4, 0);
      image_.reset(
          XCreateImage(display_, visual_, depth_, ZPixmap, 0, imageData_.data(), w, h, 32, 0));
      if (image_ && static_cast<size_t>(image_->bytes_per_line) * h > imageData_.size()) {
        imageData_.resize(static_cast<size_t>(image_->bytes_per_line) * h);
        image_->data = imageData_.data();
      }
    }
    if (!image_) return;
    Channel red(visual_->red_mask), green(visual_->green_mask), blue(visual_->blue_mask);
    bool fast = image_->bits_per_pixel == 32;
    bool msb = image_->byte_order == MSBFirst;
    for (int row = 0; row < h; ++row) {
      const uint8_t* src = &surface_.pixels[static_cast<size_t>(row) * w * 3];
      char* dst = image_->data + static_cast<size_t>(row) * image_->bytes_per_line;
      for (int x = 0; x < w; ++x, src += 3) {
        unsigned long pixel = red.Encode(src[0]) | green.Encode(src[1]) | blue.Encode(src[2]);
        if (!fast) {
          XPutPixel(image_.get(), x, row, pixel);
          continue;
        }
        uint8_t* p = reinterpret_cast<uint8_t*>(dst) + x * 4;
        for (int i = 0; i < 4; ++i) p[msb ? 3 - i : i] = static_cast<uint8_t>(pixel >> (8 * i));
      }
    }
  }

  // Serves the events Xlib has read so far. Called when the connection is
  // readable and after our own requests, since a request that waits for a
  // reply may queue events without the descriptor becoming readable again.
  void Pump() {
    XFlush(display_);
    if (pumping_) return;  // a redraw below presents and comes back here
    pumping_ = true;
    bool exposed = false;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == Expose && event.xexpose.count == 0) {
        exposed = true;
      } else if (event.type == VisibilityNotify &&
                 event.xvisibility.state != VisibilityUnobscured && mapped_) {
        XRaiseWindow(display_, window_);
      }
    }
    if (exposed && mapped_) Redraw();
    pumping_ = false;
    XFlush(display_);
  }

  Display* display_;
  int screen_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  ::Window window_ = 0;
  GC gc_ = nullptr;
  Frame frame_;
  bool shown_ = false;
  bool mapped_ = false;
  bool pumping_ = false;
  std::vector<char> imageData_;
  std::unique_ptr<XImage, ImageDeleter> image_;
};

}  // namespace

std::unique_ptr<Window> CreateX11Window(const Frame& frame, Window::Drawer drawer) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  return std::make_unique<X11Window>(display, frame, std::move(drawer));
}

}  // namespace qv::platform
