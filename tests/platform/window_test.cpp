#include "platform/window.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace qv::platform {
namespace {

// A run without a display name never loads Xlib: the headless window is
// made at once, and the library stays out of the process.
TEST(WindowTest, WithoutADisplayNameNoXlibIsLoaded) {
  for (const char* display : {static_cast<const char*>(nullptr), ""}) {
    if (display) {
      setenv("DISPLAY", display, 1);
    } else {
      unsetenv("DISPLAY");
    }
    std::unique_ptr<Window> window = Window::Create({0, 0, 40, 30}, [](RgbSurface&) {});
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->HasDisplay());
    EXPECT_EQ(window->GetFrame().width, 40);
  }
  EXPECT_EQ(dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
}  // namespace qv::platform
