// Images of the splash: the splash image read from a PNG file and the bar
// images built into the program, and drawing them onto a surface.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/window.h"

namespace qv {

// Bytes that are not zero-filled when the vector grows: a decoder writes
// every pixel anyway, and pages it never reaches (a file cut short) cost
// nothing.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <typename U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// An 8-bit image, rows from the top down. Three samples (red, green, blue)
// or four (with alpha) per pixel; rows are rowBytes long.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 3;
  size_t rowBytes = 0;
  std::vector<uint8_t, UnsetAllocator<uint8_t>> data;

  bool Empty() const { return width <= 0 || height <= 0; }
};

// The widest and tallest splash image read: larger than any screen, so a
// file claiming more is damaged or hostile, and is refused before any
// pixel memory is taken.
inline constexpr int kMaxImageSide = 8192;

// Reads a PNG file into an RGBA image; a file that cannot be read, or one
// wider or taller than kMaxImageSide, gives a 0 x 0 image.
Image LoadPngImage(const std::string& path);

// Builds an RGB image from raw 24-bit rows (top row first, pixels in the
// order blue, green, red, each row padded with zeros to a multiple of 4
// bytes). The image's rows are padded the same way. Raw data too short for
// the size gives a 0 x 0 image.
Image LoadBgrImage(std::span<const uint8_t> raw, int width, int height);

// Draws `image` whole with its bottom-left corner at (x, y) of `surface`
// (origin bottom left), source-over; what falls outside is clipped.
void DrawImage(platform::RgbSurface& surface, const Image& image, int x, int y);

// The raw bar images: 18 rows each; fill and background 4 pixels wide,
// stripes 10.
std::span<const uint8_t> FillImageData();
std::span<const uint8_t> BackgroundImageData();
std::span<const uint8_t> StripeImageData();
inline constexpr int kBarHeight = 18;
inline constexpr int kFillWidth = 4;
inline constexpr int kStripeWidth = 10;

}  // namespace qv
