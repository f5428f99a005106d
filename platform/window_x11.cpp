// X11 backend of the window: a borderless (override-redirect) window kept
// above normal windows, its display connection watched by the run loop.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/run_loop.h"
#include "platform/window.h"

#include <dlfcn.h>

#include <mutex>

namespace qv::platform {

namespace {

// Xlib, loaded when the first window is made rather than with the program:
// a run that shows no window (no display, or nothing to show) never loads
// it, and loading it is a measurable share of a start.
struct XlibApi {
  decltype(&::XChangeProperty) ChangeProperty;
  decltype(&::XCloseDisplay) CloseDisplay;
  decltype(&::XCreateGC) CreateGC;
  decltype(&::XCreateImage) CreateImage;
  decltype(&::XCreateWindow) CreateWindow;
  decltype(&::XDestroyWindow) DestroyWindow;
  decltype(&::XFlush) Flush;
  decltype(&::XFreeGC) FreeGC;
  decltype(&::XInternAtom) InternAtom;
  decltype(&::XMapRaised) MapRaised;
  decltype(&::XMoveResizeWindow) MoveResizeWindow;
  decltype(&::XMoveWindow) MoveWindow;
  decltype(&::XNextEvent) NextEvent;
  decltype(&::XOpenDisplay) OpenDisplay;
  decltype(&::XPending) Pending;
  decltype(&::XPutImage) PutImage;
  decltype(&::XRaiseWindow) RaiseWindow;
  decltype(&::XUnmapWindow) UnmapWindow;
};

constexpr const char* kXlibLibrary = "libX11.so.6";

template <typename Fn>
bool Bind(void* library, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(dlsym(library, name));
  return slot != nullptr;
}

// The loaded library, or nullptr when it or an entry point is missing (then
// no window can be made and the headless backend takes over).
const XlibApi* LoadXlib() {
  static std::once_flag once;
  static const XlibApi* loaded = nullptr;
  std::call_once(once, [] {
    void* library = dlopen(kXlibLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library) return;
    static XlibApi api;
    if (Bind(library, "XChangeProperty", api.ChangeProperty) &&
        Bind(library, "XCloseDisplay", api.CloseDisplay) &&
        Bind(library, "XCreateGC", api.CreateGC) &&
        Bind(library, "XCreateImage", api.CreateImage) &&
        Bind(library, "XCreateWindow", api.CreateWindow) &&
        Bind(library, "XDestroyWindow", api.DestroyWindow) && Bind(library, "XFlush", api.Flush) &&
        Bind(library, "XFreeGC", api.FreeGC) && Bind(library, "XInternAtom", api.InternAtom) &&
        Bind(library, "XMapRaised", api.MapRaised) &&
        Bind(library, "XMoveResizeWindow", api.MoveResizeWindow) &&
        Bind(library, "XMoveWindow", api.MoveWindow) &&
        Bind(library, "XNextEvent", api.NextEvent) &&
        Bind(library, "XOpenDisplay", api.OpenDisplay) && Bind(library, "XPending", api.Pending) &&
        Bind(library, "XPutImage", api.PutImage) &&
        Bind(library, "XRaiseWindow", api.RaiseWindow) &&
        Bind(library, "XUnmapWindow", api.UnmapWindow)) {
      loaded = &api;
    }
  });
  return loaded;
}

// Only called once a display is open, so the library is there.
const XlibApi& X() {
  return *LoadXlib();
}

}  // namespace

}  // namespace qv::platform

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
    window_ = X().CreateWindow(display_, RootWindow(display_, screen_), frame_.x, frame_.y,
                               std::max(frame_.width, 1), std::max(frame_.height, 1), 0,
                               CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    // Window managers that look at override-redirect windows at all keep
    // these above normal windows; we also raise it whenever it is covered.
    Atom state = X().InternAtom(display_, "_NET_WM_STATE", False);
    Atom above = X().InternAtom(display_, "_NET_WM_STATE_ABOVE", False);
    X().ChangeProperty(display_, window_, state, XA_ATOM, 32, PropModeReplace,
                       reinterpret_cast<unsigned char*>(&above), 1);
    Atom type = X().InternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
    Atom splash = X().InternAtom(display_, "_NET_WM_WINDOW_TYPE_SPLASH", False);
    X().ChangeProperty(display_, window_, type, XA_ATOM, 32, PropModeReplace,
                       reinterpret_cast<unsigned char*>(&splash), 1);
    gc_ = X().CreateGC(display_, window_, 0, nullptr);
    WatchDescriptor(ConnectionNumber(display_), [this] { Pump(); });
    Pump();
  }

  ~X11Window() override {
    UnwatchDescriptor(ConnectionNumber(display_));
    X().FreeGC(display_, gc_);
    X().DestroyWindow(display_, window_);
    X().CloseDisplay(display_);  // flushes the destruction
  }

  bool IsShown() const override { return shown_; }
  bool HasDisplay() const override { return true; }
  Frame GetFrame() const override { return frame_; }

  void SetFrame(const Frame& frame) override {
    frame_ = frame;
    X().MoveResizeWindow(display_, window_, frame_.x, frame_.y, std::max(frame_.width, 1),
                         std::max(frame_.height, 1));
    UpdateMapping();
    Redraw();
  }

  void Center() override {
    frame_.x = (DisplayWidth(display_, screen_) - frame_.width) / 2;
    frame_.y = (DisplayHeight(display_, screen_) - frame_.height) / 2;
    X().MoveWindow(display_, window_, frame_.x, frame_.y);
    Pump();
  }

  void Show() override {
    shown_ = true;
    UpdateMapping();
    if (mapped_) X().RaiseWindow(display_, window_);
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
      X().PutImage(display_, window_, gc_, image_.get(), 0, 0, 0, 0, surface_.width,
                   surface_.height);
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
      X().MapRaised(display_, window_);
    else
      X().UnmapWindow(display_, window_);
  }

  // Converts the surface into the visual's pixel format.
  void FillImage() {
    int w = surface_.width;
    int h = surface_.height;
    if (!image_ || image_->width != w || image_->height != h) {
      image_.reset();
      imageData_.assign(static_cast<size_t>(w) * h * 4, 0);
      image_.reset(
          X().CreateImage(display_, visual_, depth_, ZPixmap, 0, imageData_.data(), w, h, 32, 0));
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
    X().Flush(display_);
    if (pumping_) return;  // a redraw below presents and comes back here
    pumping_ = true;
    bool exposed = false;
    while (X().Pending(display_) > 0) {
      XEvent event;
      X().NextEvent(display_, &event);
      if (event.type == Expose && event.xexpose.count == 0) {
        exposed = true;
      } else if (event.type == VisibilityNotify &&
                 event.xvisibility.state != VisibilityUnobscured && mapped_) {
        X().RaiseWindow(display_, window_);
      }
    }
    if (exposed && mapped_) Redraw();
    pumping_ = false;
    X().Flush(display_);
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
  // XOpenDisplay(nullptr) opens the display DISPLAY names and fails without
  // one, so a headless run does not load the library at all.
  const char* displayName = getenv("DISPLAY");
  if (!displayName || !*displayName) return nullptr;
  if (!LoadXlib()) return nullptr;
  Display* display = X().OpenDisplay(nullptr);
  if (!display) return nullptr;
  return std::make_unique<X11Window>(display, frame, std::move(drawer));
}

}  // namespace qv::platform
