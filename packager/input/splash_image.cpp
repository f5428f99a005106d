/*
 * Draws a text as a PNG with a bitmap font, and tests whether a given PNG can be loaded.
 * DrawNameSplash first measures the text to choose a scale and the picture's size, then fills the
 * ground, stamps the glyphs from left to right and hands the RGB buffer to libpng. CheckSplashPng
 * goes from cheap to costly: the signature, the header with its size limit, then a full decode
 * whose pixels are thrown away.
 */
#include "packager/input/splash_image.h"

#include <png.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include "ui/image.h"

namespace qv::packager {

namespace {

struct Glyph {
  int width;
  // One value per pixel row, from the top, with the leftmost pixel in bit width - 1; a glyph can
  // thus be at most 16 pixels wide.
  uint16_t rows[15];
};

// Characters 32 to 126.
constexpr Glyph kGlyphs[] = {
#include "packager/input/font/splash_font.inc"
};
constexpr int kGlyphHeight = 15;
constexpr size_t kMaxCharacters = 60;

const Glyph& GlyphOf(unsigned char c) {
  // The table starts at character 32, so 'A' (65) is entry 33. Replacing what lies outside 32 to
  // 126 first keeps the index between 0 and 94.
  if (c < 32 || c > 126) c = '?';
  return kGlyphs[c - 32];
}

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kInk = {0x1a, 0x3d, 0x7c};
constexpr Rgb kGround = {0xf4, 0xf6, 0xfb};

}  // namespace

bool DrawNameSplash(const std::string& text, const std::string& pngPath, std::string& error) {
  // This counts bytes, so a UTF-8 letter of two bytes uses up two places and is drawn as two '?'.
  std::string shown = text.substr(0, kMaxCharacters);
  if (shown.empty()) shown = " ";
  int textWidth = 0;
  for (unsigned char c : shown) textWidth += GlyphOf(c).width + 1;
  // Three times the font's size, smaller for long names, so the window
  // stays within a screen.
  int scale = textWidth * 3 <= 900 ? 3 : (textWidth * 2 <= 900 ? 2 : 1);
  const int marginX = 30, marginY = 50;
  // A textWidth of 400 is too wide at scale 3 (1200) but fits at 2 (800), which makes the picture
  // 860 wide and 130 high.
  const int width = textWidth * scale + 2 * marginX;
  const int height = kGlyphHeight * scale + 2 * marginY;
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = kGround.r;
    pixels[i + 1] = kGround.g;
    pixels[i + 2] = kGround.b;
  }
  int x0 = marginX;
  for (unsigned char c : shown) {
    const Glyph& g = GlyphOf(c);
    for (int y = 0; y < kGlyphHeight; ++y) {
      for (int x = 0; x < g.width; ++x) {
        if (!((g.rows[y] >> (g.width - 1 - x)) & 1)) continue;
        for (int dy = 0; dy < scale; ++dy) {
          for (int dx = 0; dx < scale; ++dx) {
            size_t at =
                (static_cast<size_t>(marginY + y * scale + dy) * width + x0 + x * scale + dx) * 3;
            pixels[at] = kInk.r;
            pixels[at + 1] = kInk.g;
            pixels[at + 2] = kInk.b;
          }
        }
      }
    }
    // The same step as in the sum for textWidth, so the last glyph stays inside the right margin
    // and the buffer.
    x0 += (g.width + 1) * scale;
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&image, pngPath.c_str(), 0, pixels.data(), 0, nullptr)) {
    error = "cannot write ";
    error.append(pngPath).append(": ").append(image.message);
    png_image_free(&image);
    return false;
  }
  return true;
}

bool CheckSplashPng(const std::string& path, std::string& error) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  unsigned char head[8] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read the splash image " + path;
    return false;
  }
  in.read(reinterpret_cast<char*>(head), sizeof head);
  if (in.gcount() != sizeof head || memcmp(head, kSignature, sizeof head) != 0) {
    error = "the splash image " + path + " is not a PNG file: give --splash a PNG image";
    return false;
  }
  // Decoded as the splash window decodes it, within the same size limit.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  bool ok = png_image_begin_read_from_file(&image, path.c_str()) != 0;
  // Known from the header alone, so a huge image is refused before four bytes per pixel are
  // allocated for it.
  if (ok && (image.width > static_cast<png_uint_32>(kMaxImageSide) ||
             image.height > static_cast<png_uint_32>(kMaxImageSide))) {
    error = "the splash image " + path + " is " + std::to_string(image.width) + " x " +
            std::to_string(image.height) + " pixels; the splash shows at most " +
            std::to_string(kMaxImageSide) + " x " + std::to_string(kMaxImageSide);
    png_image_free(&image);
    return false;
  }
  if (ok) {
    // Must be set before PNG_IMAGE_SIZE, which works out the buffer size from the format.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  }
  if (!ok) {
    error = "the splash image " + path + " does not decode as a PNG (" + image.message +
            "): give --splash a PNG image";
    png_image_free(&image);
    return false;
  }
  return true;
}

}  // namespace qv::packager
