// The application's icon: a PNG the user gives, made into the .icns file
// that macOS reads from Contents/Resources (CFBundleIconFile).
//
// The .icns holds every size macOS asks for, each drawn from the PNG: 16,
// 32, 128, 256 and 512 pixels, and each of them at twice the size for
// high-density screens (32, 64, 256, 512, 1024), as PNG entries; and the
// 16, 32 and 128 pixel sizes once more as RGB with an 8-bit mask, the form
// older readers know. Smaller sizes are averaged from the PNG, larger ones
// interpolated.
//
// Everything runs on the calling thread; nothing is logged. Failures come
// back as false with `error` naming the file and what to change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::packager {

// A square RGBA image, 8 bits a sample, not premultiplied, rows from the top.
struct IconImage {
  int side = 0;
  std::vector<uint8_t> rgba;  // side * side * 4 bytes
};

// The smallest and largest icon PNG taken, in pixels a side.
inline constexpr int kMinIconSide = 16;
inline constexpr int kMaxIconSide = 4096;

// Reads the PNG at `path` whole. Refused: a file that cannot be read, is
// no PNG or does not decode, an image that is not square, or one whose side
// is outside kMinIconSide..kMaxIconSide.
bool ReadIconPng(const std::string& path, IconImage& image, std::string& error);

// The image drawn at `side` pixels a side.
IconImage ScaleIcon(const IconImage& image, int side);

// The .icns file's bytes for `image`, or false with `error` when a PNG
// cannot be encoded.
bool IcnsBytes(const IconImage& image, std::string& out, std::string& error);

}  // namespace qv::packager
