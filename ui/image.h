// Images of the splash: the splash image read from a PNG file and the bar
// images built into the program, and drawing them onto a surface.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/window.h"

namespace qv {

// An 8-bit image, rows from the top down. Three samples (red, green, blue)
// or four (with alpha) per pixel; rows are rowBytes long.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 3;
  size_t rowBytes = 0;
  std::vector<uint8_t> data;

  bool Empty() const { return width <= 0 || height <= 0; }
};

// Reads a PNG file into an RGBA image; a file that cannot be read gives a
// 0 x 0 image.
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
