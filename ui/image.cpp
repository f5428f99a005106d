/*
 * Turns PNG files and raw blue-green-red rows into Image values and blends those onto a surface.
 * Both loaders report failure as a default Image of size 0 x 0, for which DrawImage's loops do
 * nothing, so a caller may draw a failed load unchecked. PNG images keep their alpha and bar
 * images have three channels; DrawImage picks copying or blending by that count.
 */
#include "ui/image.h"

#include <dlfcn.h>
#include <png.h>

#include <cstring>
#include <mutex>

namespace qv {

namespace {

// Rounds a row up to a multiple of 4 bytes: 10 pixels of 3 channels take 30 bytes, and (30 + 3) &
// ~3 gives 32.
size_t PaddedRow(int width, int channels) {
  return (static_cast<size_t>(width) * channels + 3) & ~static_cast<size_t>(3);
}

// libpng, loaded when the first image is read rather than with the program:
// a run that shows no splash never needs it.
struct PngApi {
  decltype(&::png_image_begin_read_from_file) begin_read_from_file;
  decltype(&::png_image_finish_read) finish_read;
  decltype(&::png_image_free) free;
};

// The load is tried once per process, and a failure is remembered as null. The library is never
// closed, so the function pointers stay valid.
const PngApi* Png() {
  static std::once_flag once;
  static const PngApi* loaded = nullptr;
  std::call_once(once, [] {
    void* library = dlopen("libpng16.so.16", RTLD_NOW | RTLD_LOCAL);
    if (!library) return;
    static PngApi api;
    api.begin_read_from_file = reinterpret_cast<decltype(api.begin_read_from_file)>(
        dlsym(library, "png_image_begin_read_from_file"));
    api.finish_read =
        reinterpret_cast<decltype(api.finish_read)>(dlsym(library, "png_image_finish_read"));
    api.free = reinterpret_cast<decltype(api.free)>(dlsym(library, "png_image_free"));
    if (api.begin_read_from_file && api.finish_read && api.free) loaded = &api;
  });
  return loaded;
}

}  // namespace

Image LoadPngImage(const std::string& path) {
  const PngApi* api = Png();
  if (!api) return Image{};  // no decoder: an unreadable image
  png_image png;
  memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!api->begin_read_from_file(&png, path.c_str())) return Image{};
  // Only the header has been read so far. Leaving before finish_read means the decoder's state
  // must be freed here.
  if (png.width > static_cast<png_uint_32>(kMaxImageSide) ||
      png.height > static_cast<png_uint_32>(kMaxImageSide)) {
    api->free(&png);
    return Image{};
  }
  png.format = PNG_FORMAT_RGBA;
  Image image;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.channels = 4;
  // The macro counts samples, which equals bytes because each RGBA sample is 8 bits.
  image.rowBytes = PNG_IMAGE_ROW_STRIDE(png);
  image.data.resize(PNG_IMAGE_BUFFER_SIZE(png, image.rowBytes));
  if (!api->finish_read(&png, nullptr, image.data.data(), static_cast<png_int_32>(image.rowBytes),
                        nullptr)) {
    api->free(&png);
    return Image{};
  }
  return image;
}

Image LoadBgrImage(std::span<const uint8_t> raw, int width, int height) {
  size_t rowBytes = PaddedRow(width, 3);
  if (width <= 0 || height <= 0 || raw.size() < rowBytes * height) return Image{};
  Image image;
  image.width = width;
  image.height = height;
  image.channels = 3;
  image.rowBytes = rowBytes;
  // Zeroing matters for the padding, which the pixel loop below never writes.
  image.data.assign(rowBytes * height, 0);
  for (int row = 0; row < height; ++row) {
    const uint8_t* src = raw.data() + row * rowBytes;
    uint8_t* dst = image.data.data() + row * rowBytes;
    for (int x = 0; x < width; ++x) {
      dst[x * 3 + 0] = src[x * 3 + 2];
      dst[x * 3 + 1] = src[x * 3 + 1];
      dst[x * 3 + 2] = src[x * 3 + 0];
    }
  }
  return image;
}

void DrawImage(platform::RgbSurface& surface, const Image& image, int x, int y) {
  for (int row = 0; row < image.height; ++row) {
    // Image row 0 is its top, which sits at y + height - 1.
    int sy = y + image.height - 1 - row;
    if (sy < 0 || sy >= surface.height) continue;
    const uint8_t* src = image.data.data() + row * image.rowBytes;
    for (int col = 0; col < image.width; ++col) {
      uint8_t* dst = surface.At(x + col, sy);
      if (!dst) continue;
      const uint8_t* p = src + col * image.channels;
      if (image.channels == 3) {
        memcpy(dst, p, 3);
        continue;
      }
      // Adding 127 rounds the division to nearest: 200 at alpha 128 over 100 gives (25600 + 12700
      // + 127) / 255 = 150.
      unsigned alpha = p[3];
      for (int c = 0; c < 3; ++c)
        dst[c] = static_cast<uint8_t>((p[c] * alpha + dst[c] * (255 - alpha) + 127) / 255);
    }
  }
}

}  // namespace qv
