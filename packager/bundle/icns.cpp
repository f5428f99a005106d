/*
 * Turns one square PNG into the bytes of an icns file. The picture is decoded to 8-bit RGBA,
 * resampled to each side length the container holds, and encoded either as run-length coded colour
 * planes with a separate mask or as an embedded PNG. Each encoded picture is appended to a body as
 * a typed, length-prefixed element, and the file header goes on last, when the body's size is
 * known. The resampler works on any square image, while the size limits are enforced only when the
 * PNG is read.
 */
#include "packager/bundle/icns.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

namespace qv::packager {

namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// ------------------------------------------------------------- Resampling

// One output sample's sources along an axis: index and weight.
struct Tap {
  int index;
  float weight;
};

// For each of `to` outputs along an axis of `from` samples: the box of
// sources it covers when shrinking (so every source counts), the two
// nearest when growing.
std::vector<std::vector<Tap>> AxisTaps(int from, int to) {
  // The weights of each output sum to 1, up to rounding, so brightness is kept. Shrinking 3 to 2
  // has scale 1.5: output 0 covers 0 to 1.5 and takes source 0 at 2/3 and source 1 at 1/3.
  std::vector<std::vector<Tap>> taps(to);
  double scale = static_cast<double>(from) / to;
  for (int x = 0; x < to; ++x) {
    std::vector<Tap>& t = taps[x];
    if (scale >= 1.0) {
      double start = x * scale, end = (x + 1) * scale;
      for (int i = static_cast<int>(start); i < from && i < end; ++i) {
        double covered = std::min<double>(end, i + 1) - std::max<double>(start, i);
        if (covered > 0) t.push_back({i, static_cast<float>(covered / scale)});
      }
    } else {
      // Sample centres are lined up, not edges. Growing 2 to 4, output 1 has its centre at 0.25
      // and takes source 0 at 0.75 and source 1 at 0.25. Output 0 lies at -0.25, where both
      // indices clamp to source 0 and their weights still add up to 1.
      double centre = (x + 0.5) * scale - 0.5;
      int low = static_cast<int>(std::floor(centre));
      float high = static_cast<float>(centre - low);
      t.push_back({std::clamp(low, 0, from - 1), 1.0f - high});
      t.push_back({std::clamp(low + 1, 0, from - 1), high});
    }
  }
  return taps;
}

// ------------------------------------------------------------- Encoding

void PutBigEndian32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// The length field counts its own 8-byte header as well as the data: a 256-byte mask is stored
// with length 264. Only four characters of `type` are written, never a terminator.
void PutElement(std::string& out, const char type[4], const std::string& data) {
  out.append(type, 4);
  PutBigEndian32(out, static_cast<uint32_t>(data.size() + 8));
  out += data;
}

bool EncodePng(const IconImage& image, std::string& out, std::string& error) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.side);
  png.height = static_cast<png_uint_32>(image.side);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // This first call only measures; the second writes into the buffer sized from it. `size` then
  // holds the bytes really written, hence the second resize.
  if (png_image_write_get_memory_size(png, size, 0, image.rgba.data(), 0, nullptr)) {
    out.resize(size);
    if (png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
      out.resize(size);
      return true;
    }
  }
  error = std::string("cannot encode the icon as PNG: ") + png.message;
  png_image_free(&png);
  return false;
}

// The red, green and blue planes one after the other, each run-length
// coded as the classic RGB entries are; only literal runs (a count byte
// below 128 and up to 128 bytes) are written, which every reader takes.
std::string ClassicRgb(const IconImage& image) {
  std::string out;
  size_t pixels = static_cast<size_t>(image.side) * image.side;
  for (int channel = 0; channel < 3; ++channel) {
    for (size_t start = 0; start < pixels; start += 128) {
      size_t n = std::min<size_t>(128, pixels - start);
      // The count byte holds the run's length less one, so a full run of 128 is written as 127. At
      // side 16 each plane has 256 pixels: two runs, 258 bytes with their counts.
      out += static_cast<char>(n - 1);
      for (size_t i = start; i < start + n; ++i)
        out += static_cast<char>(image.rgba[i * 4 + channel]);
    }
  }
  return out;
}

std::string ClassicMask(const IconImage& image) {
  std::string out;
  // Starts at offset 3 to pick out the alpha bytes, stored one per pixel without run-length
  // coding.
  for (size_t i = 3; i < image.rgba.size(); i += 4) out += static_cast<char>(image.rgba[i]);
  return out;
}

}  // namespace

bool ReadIconPng(const std::string& path, IconImage& image, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[8] = {};
  if (!in) {
    error = "cannot read the icon " + path + ": give --icon a PNG file you can read";
    return false;
  }
  in.read(reinterpret_cast<char*>(head), sizeof head);
  // Checked ahead of libpng so that a file of another kind gets a clearer message than a decoding
  // error. A file shorter than eight bytes fails here too.
  if (in.gcount() != sizeof head || memcmp(head, kPngSignature, sizeof head) != 0) {
    error = "the icon " + path + " is not a PNG file: give --icon a square PNG image";
    return false;
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) {
    error = "the icon " + path + " does not decode as a PNG (" + png.message +
            "): give --icon a square PNG image";
    png_image_free(&png);
    return false;
  }
  // Only the header has been read so far, so an oversized picture is refused before memory for its
  // pixels is allocated.
  if (png.width != png.height || png.width < static_cast<png_uint_32>(kMinIconSide) ||
      png.width > static_cast<png_uint_32>(kMaxIconSide)) {
    error = "the icon " + path + " is " + std::to_string(png.width) + " x " +
            std::to_string(png.height) + " pixels: give --icon a square PNG of " +
            std::to_string(kMinIconSide) + " to " + std::to_string(kMaxIconSide) +
            " pixels a side (1024 x 1024 draws every size sharp)";
    png_image_free(&png);
    return false;
  }
  // Asking for RGBA makes libpng convert any PNG colour type to four bytes per pixel. It must be
  // set before PNG_IMAGE_SIZE, which computes the buffer size from it.
  png.format = PNG_FORMAT_RGBA;
  image.side = static_cast<int>(png.width);
  image.rgba.assign(PNG_IMAGE_SIZE(png), 0);
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    error = "the icon " + path + " does not decode as a PNG (" + png.message +
            "): give --icon a square PNG image";
    png_image_free(&png);
    // Drops the partly decoded pixels, so the caller does not get a half-filled image.
    image = IconImage();
    return false;
  }
  return true;
}

// Runs in two passes, one per axis, keeping floats in between so that rounding happens once, at
// the end. The image must be square, as one set of taps serves both axes.
IconImage ScaleIcon(const IconImage& image, int side) {
  int from = image.side;
  // Premultiplied, so that a transparent pixel's colour does not bleed
  // into its neighbours.
  std::vector<float> source(image.rgba.size());
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    float alpha = image.rgba[i + 3] / 255.0f;
    for (int c = 0; c < 3; ++c) source[i + c] = image.rgba[i + c] * alpha;
    // Alpha stays on its 0 to 255 scale while the colours are multiplied by alpha / 255.
    source[i + 3] = image.rgba[i + 3];
  }
  std::vector<std::vector<Tap>> taps = AxisTaps(from, side);
  // Across first (from rows of `from` to rows of `side`), then down.
  std::vector<float> across(static_cast<size_t>(from) * side * 4, 0.0f);
  for (int y = 0; y < from; ++y) {
    for (int x = 0; x < side; ++x) {
      float* to = &across[(static_cast<size_t>(y) * side + x) * 4];
      for (const Tap& t : taps[x]) {
        const float* s = &source[(static_cast<size_t>(y) * from + t.index) * 4];
        for (int c = 0; c < 4; ++c) to[c] += s[c] * t.weight;
      }
    }
  }
  IconImage out;
  out.side = side;
  out.rgba.assign(static_cast<size_t>(side) * side * 4, 0);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      float sum[4] = {0, 0, 0, 0};
      for (const Tap& t : taps[y]) {
        const float* s = &across[(static_cast<size_t>(t.index) * side + x) * 4];
        for (int c = 0; c < 4; ++c) sum[c] += s[c] * t.weight;
      }
      uint8_t* to = &out.rgba[(static_cast<size_t>(y) * side + x) * 4];
      float alpha = std::clamp(sum[3], 0.0f, 255.0f);
      to[3] = static_cast<uint8_t>(std::lround(alpha));
      for (int c = 0; c < 3; ++c) {
        // Undoes the premultiplication with the unrounded alpha. An opaque red pixel averaged with
        // a transparent one gives red 127.5 and alpha 127.5, which comes back as red 255 at alpha
        // 128. Zero alpha would divide by zero, so such pixels become transparent black.
        float value = alpha > 0 ? sum[c] * 255.0f / alpha : 0.0f;
        to[c] = static_cast<uint8_t>(std::lround(std::clamp(value, 0.0f, 255.0f)));
      }
    }
  }
  return out;
}

// `out` is replaced only after every element has been encoded, so a failure leaves its old
// contents in place.
bool IcnsBytes(const IconImage& image, std::string& out, std::string& error) {
  // The PNG entries: each type with its side in pixels (the @2x types of
  // a size hold twice its pixels).
  struct Entry {
    // Five characters leave room for the literal's terminating NUL.
    char type[5];
    int side;
  };
  const Entry entries[] = {{"icp4", 16},  {"ic11", 32},  {"icp5", 32},  {"ic12", 64},
                           {"ic07", 128}, {"ic13", 256}, {"ic08", 256}, {"ic14", 512},
                           {"ic09", 512}, {"ic10", 1024}};
  std::string body;
  struct Classic {
    char rgb[5], mask[5];
    int side;
    const char* lead;  // the 128-pixel entry starts with four zero bytes
  };
  const Classic classics[] = {
      {"is32", "s8mk", 16, ""}, {"il32", "l8mk", 32, ""}, {"it32", "t8mk", 128, "\0\0\0\0"}};
  for (const Classic& c : classics) {
    IconImage small = ScaleIcon(image, c.side);
    // The length is passed explicitly because a string built from the pointer alone would stop at
    // the first zero byte and lose the lead.
    PutElement(body, c.rgb, std::string(c.lead, c.side == 128 ? 4 : 0) + ClassicRgb(small));
    PutElement(body, c.mask, ClassicMask(small));
  }
  for (const Entry& e : entries) {
    std::string png;
    // A picture already of the right side is encoded as it is, without a trip through the
    // resampler.
    if (!EncodePng(e.side == image.side ? image : ScaleIcon(image, e.side), png, error)) {
      return false;
    }
    PutElement(body, e.type, png);
  }
  out.clear();
  out += "icns";
  // As with the elements, the total includes the 8 bytes of this header.
  PutBigEndian32(out, static_cast<uint32_t>(body.size() + 8));
  out += body;
  return true;
}

}  // namespace qv::packager
