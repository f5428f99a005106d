// Splash image loading from a PNG file (tail entry 2 or the splash_image
// property, both written to a file first).
#include <cstdint>
#include <cstdio>

#include "fuzz/fuzz_support.h"
#include "ui/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = qv::fuzz::FreshWorkFolder("png") + "/splash.png";
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  qv::Image image = qv::LoadPngImage(path);
  if (image.width > qv::kMaxImageSide || image.height > qv::kMaxImageSide) abort();
  return 0;
}
