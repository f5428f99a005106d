// The splash drawn on the headless backend: window sizes, image placement,
// bar tiles, stripe animation, progress rules and the state after clean-up.
#include "ui/splash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "../common/temp_dir.h"
#include "on_worker.h"
#include "platform/run_loop.h"
#include "png_fixture.h"
#include "ui/image.h"

namespace qv {
namespace {

using platform::RgbSurface;
using testing::OnWorker;

// Three different bytes, so a decoder or drawing step that swaps red and blue cannot pass, and it
// cannot be mistaken for the white border.
constexpr uint32_t kImageColour = 0xc81e3c;

// Packs a pixel as 0xRRGGBB, with y counted from the bottom row. A null from At becomes
// 0xdeadbeef, whose top byte is set, so it matches no 24-bit colour and the comparison fails
// without a null being read.
uint32_t PixelAt(const RgbSurface& s, int x, int y) {
  const uint8_t* p = s.At(x, y);
  if (!p) return 0xdeadbeef;
  return (uint32_t{p[0]} << 16) | (p[1] << 8) | p[2];
}

// Unlike PixelAt, this counts rows from the top and checks no bounds: col and row must lie inside
// the image. The step down is rowBytes, not width times channels, because rows may end in padding.
uint32_t ImagePixel(const Image& image, int col, int row) {
  const uint8_t* p = image.data.data() + row * image.rowBytes + col * image.channels;
  return (uint32_t{p[0]} << 16) | (p[1] << 8) | p[2];
}

// Decodes the tile again on each call. It is 4 pixels wide but laid every 3, so its column 3 is
// covered by whatever is drawn next.
Image Fill() {
  return LoadBgrImage(FillImageData(), kFillWidth, kBarHeight);
}
Image Background() {
  return LoadBgrImage(BackgroundImageData(), kFillWidth, kBarHeight);
}
Image Stripes() {
  return LoadBgrImage(StripeImageData(), kStripeWidth, kBarHeight);
}

// Bar pixel (x, y) counted from the bottom left: image row 0 is at y = 17.
uint32_t BarPixel(const Image& image, int col, int y) {
  return ImagePixel(image, col, kBarHeight - 1 - y);
}

TEST(BarImages, TellingRowsAndByteOrder) {
  struct Case {
    const char* name;
    Image image;
    int col, row;
    uint32_t rgb;
  } cases[] = {
      {"fill top", Fill(), 0, 0, 0xbecdf5},
      {"fill top last", Fill(), 3, 0, 0xbecdf5},
      {"fill row 2", Fill(), 1, 1, 0x83a0eb},
      {"fill row 2 last", Fill(), 3, 1, 0x5179e4},
      {"fill row 17", Fill(), 2, 16, 0x3362df},
      {"fill row 17 last", Fill(), 3, 16, 0x1140b7},
      {"fill bottom", Fill(), 0, 17, 0x0c3bb4},
      {"fill bottom last", Fill(), 3, 17, 0x0c3bb4},
      {"bg top", Background(), 0, 0, 0xdadada},
      {"bg row 2", Background(), 0, 1, 0x929292},
      {"bg row 2 last", Background(), 3, 1, 0x767676},
      {"bg row 17", Background(), 0, 16, 0xb1b1b1},
      {"bg row 17 last", Background(), 3, 16, 0xa5a5a5},
      {"bg bottom", Background(), 2, 17, 0x737373},
      {"stripes top first", Stripes(), 0, 0, 0xbecdf5},
      {"stripes top middle", Stripes(), 5, 0, 0x95aeee},
      {"stripes top last", Stripes(), 9, 0, 0xbccbf5},
      {"stripes bottom first", Stripes(), 0, 17, 0x3c69e0},
      {"stripes bottom middle", Stripes(), 5, 17, 0x2457dd},
      {"stripes bottom last", Stripes(), 9, 17, 0x3967e0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops before ImagePixel would read row 17 of an image that failed to load.
    ASSERT_EQ(c.image.height, kBarHeight);
    EXPECT_EQ(ImagePixel(c.image, c.col, c.row), c.rgb);
  }
  EXPECT_EQ(Stripes().rowBytes, 32u);  // 30 bytes padded to 4
  // 4 pixels of 3 bytes make 12, already a multiple of 4, so no padding is added.
  EXPECT_EQ(Fill().rowBytes, 12u);
}

TEST(BarImages, PaddedBgrRowsBecomeRgb) {
  // 2 x 2: each row 6 bytes of pixels plus 2 of padding.
  const uint8_t raw[] = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
  // The stride is 6 bytes rounded up to 8, so the second row starts at the 7. The first pixel's
  // bytes 1, 2, 3 are blue, green, red and read back as 0x030201.
  Image image = LoadBgrImage(raw, 2, 2);
  ASSERT_EQ(image.width, 2);
  EXPECT_EQ(ImagePixel(image, 0, 0), 0x030201u);
  EXPECT_EQ(ImagePixel(image, 1, 0), 0x060504u);
  EXPECT_EQ(ImagePixel(image, 0, 1), 0x090807u);
  EXPECT_EQ(ImagePixel(image, 1, 1), 0x0c0b0au);
  // 15 bytes still hold all the pixels and lack only the last padding byte, yet the input is
  // refused: a full 2 x 8 bytes is required.
  EXPECT_TRUE(LoadBgrImage(std::span(raw, 15), 2, 2).Empty());
}

TEST(SplashImage, PngIsCompositedOverWhatIsBelow) {
  testing::TempDir dir;
  png_image png;
  memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = 2;
  png.height = 1;
  png.format = PNG_FORMAT_RGBA;
  const uint8_t pixels[] = {0, 0, 0, 255, 0, 0, 0, 0};  // opaque black, transparent
  ASSERT_TRUE(png_image_write_to_file(&png, (dir / "a.png").c_str(), 0, pixels, 0, nullptr));
  Image image = LoadPngImage(dir / "a.png");
  ASSERT_EQ(image.width, 2);
  RgbSurface surface;
  surface.Resize(3, 2);
  // White underneath tells blending from copying: the transparent pixel is stored as black, so
  // ignoring its alpha would give 0 instead of 0xffffff at x = 2.
  std::fill(surface.pixels.begin(), surface.pixels.end(), 0xff);
  DrawImage(surface, image, 1, 1);  // top row, from x = 1
  EXPECT_EQ(PixelAt(surface, 1, 1), 0u);
  EXPECT_EQ(PixelAt(surface, 2, 1), 0xffffffu);
  EXPECT_EQ(PixelAt(surface, 1, 0), 0xffffffu);
  EXPECT_TRUE(LoadPngImage(dir / "missing.png").Empty());
}

// A PNG file holding one small image, with the size its header states
// replaced and the header's CRC made right again: a decoder believes it.
std::string PngClaiming(const std::string& path, uint32_t width, uint32_t height) {
  // An empty string means the starting file could not be written; the caller checks for it.
  if (!testing::WriteSolidPng(path, 1, 1, 0x102030)) return "";
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Signature (8), IHDR length (4), "IHDR" (4), then width and height.
  auto put = [&](size_t at, uint32_t v) {
    // PNG integers are big-endian: 20000 is 0x4e20 and is stored as 00 00 4e 20.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put(16, width);
  put(20, height);
  uint32_t crc = 0xffffffffu;
  // The CRC covers the chunk type and the 13 data bytes, offsets 12 to 28, but not the length
  // before them, so the result belongs at 29. It must be computed after both sizes are in place.
  for (size_t i = 12; i < 12 + 4 + 13; ++i) {
    crc ^= static_cast<uint8_t>(bytes[i]);
    // The subtraction makes a mask of all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  put(29, ~crc);
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // caller opens the path.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A header claiming 1000000 x 1000000 once aborted the wrapper, and
// 20000 x 20000 took 1.5 GB for an empty image: sizes past any screen are
// refused as unreadable before their pixels are allocated.
TEST(SplashImage, SizesBeyondAnyScreenAreUnreadable) {
  testing::TempDir dir;
  struct Case {
    uint32_t width, height;
    bool real;  // a whole image of that size, not a header alone
    bool loads;
  } cases[] = {
      {kMaxImageSide, 1, true, true},      {1, kMaxImageSide, true, true},
      {kMaxImageSide + 1, 1, true, false}, {1, kMaxImageSide + 1, true, false},
      {20000, 20000, false, false},        {1000000, 1000000, false, false},
      {0x7fffffff, 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    std::string path = dir / "claim.png";
    // One pixel past the limit is tried with a complete file, so the refusal can only come from
    // the size and not from missing pixel data. The huge sizes exist only as header claims.
    if (c.real) {
      ASSERT_TRUE(testing::WriteSolidPng(path, static_cast<int>(c.width),
                                         static_cast<int>(c.height), 0x405060));
    } else {
      ASSERT_FALSE(PngClaiming(path, c.width, c.height).empty());
    }
    Image image = LoadPngImage(path);
    EXPECT_EQ(image.Empty(), !c.loads);
    if (c.loads) {
      EXPECT_EQ(image.width, static_cast<int>(c.width));
      // The far corner shows that the decoding reached the last row and column.
      EXPECT_EQ(ImagePixel(image, static_cast<int>(c.width) - 1, static_cast<int>(c.height) - 1),
                0x405060u);
    } else {
      EXPECT_EQ(image.width, 0);
      EXPECT_TRUE(image.data.empty());
    }
  }
  // The same header with its true size still reads.
  EXPECT_EQ(LoadPngImage(PngClaiming(dir / "one.png", 1, 1)).width, 1);
}

// Parsing skips leading blanks, ignores trailing text and reads a word as 0, while a refused
// number gives no value at all. 4294967306 is 2^32 + 10, so it would pass as 10 if cut to 32 bits;
// the longest text does not fit in 64 bits either.
TEST(SplashBuffer, ValuesOutsideTheRangeAreRefused) {
  struct Case {
    const char* text;
    std::optional<int> points;
  } cases[] = {
      {"0", 0},
      {"12", 12},
      {"1024", 1024},
      {"  7px", 7},
      {"none", 0},
      {"-1", std::nullopt},
      {"1025", std::nullopt},
      {"1000000000", std::nullopt},
      {"4294967306", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SplashBufferFromText(c.text), c.points) << c.text;
}

// Fixture for the window tests. The display is chosen once for the suite, while each test gets its
// own folder and logo. OnWorker calls InitMainThread again for every body, so that call has to
// bear repetition.
class SplashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A display that does not open: the headless backend, without error.
    setenv("DISPLAY", ":54321", 1);
    platform::InitMainThread();
  }
  void SetUp() override {
    ASSERT_TRUE(testing::WriteSolidPng(dir_ / "logo.png", 400, 200, kImageColour));
  }

  // A fresh splash with the 400 x 200 image and a buffer of 10, no bar.
  void Start() {
    InitSplash();
    // -100 means no bar at all, so the window is the image plus the buffer on each side: 420 x
    // 220.
    SetProgress(-100);
    SetSplashBuffer(10);
    configureSplash(dir_ / "logo.png");
  }

  testing::TempDir dir_;
};

// The image's corners, and white just outside them.
void ExpectImageAt(const RgbSurface& s, int x, int y) {
  // (x, y) is the image's bottom left corner. The image needs at least one pixel of border on each
  // side, because a probe off the surface returns 0xdeadbeef and fails.
  EXPECT_EQ(PixelAt(s, x, y), kImageColour);
  EXPECT_EQ(PixelAt(s, x + 399, y + 199), kImageColour);
  EXPECT_EQ(PixelAt(s, x - 1, y), 0xffffffu);
  EXPECT_EQ(PixelAt(s, x, y - 1), 0xffffffu);
  EXPECT_EQ(PixelAt(s, x + 400, y + 199), 0xffffffu);
  EXPECT_EQ(PixelAt(s, x + 399, y + 200), 0xffffffu);
}

TEST_F(SplashTest, SizesAndImagePlacement) {
  // The body runs on the worker thread. A failed ASSERT inside returns from the lambda only, so
  // OnWorker still stops the main loop and joins.
  OnWorker([&] {
    Start();
    SplashState state = GetSplashState();
    EXPECT_FALSE(state.onDisplay);
    EXPECT_EQ(state.frame.width, 420);
    EXPECT_EQ(state.frame.height, 220);
    ExpectImageAt(state.surface, 10, 10);

    // The bar area adds 18 rows at the bottom, so the height goes from 220 to 238 and the image
    // moves up from y = 10 to 28.
    SetProgress(-7);  // an empty (white) bar area
    state = GetSplashState();
    EXPECT_EQ(state.frame.width, 420);
    EXPECT_EQ(state.frame.height, 238);
    ExpectImageAt(state.surface, 10, 28);
    for (int x : {0, 200, 419})
      for (int y : {0, 17, 27}) EXPECT_EQ(PixelAt(state.surface, x, y), 0xffffffu);
  });
}

// Expected bar pixels from the tiling rule: fill tiles at 0, 3, ... while
// below F, background tiles at F, F + 3, ... while below W.
uint32_t ExpectedBar(int x, int y, int filled) {
  // With 210 filled, x = 209 falls in the tile at 207 and shows its column 2, while x = 210 starts
  // the background at column 0. With 0 filled this branch is never taken, so filled - 1 is not
  // used when negative.
  if (x < filled) {
    int last = (filled - 1) / 3 * 3;
    int origin = std::min(x / 3 * 3, last);
    return BarPixel(Fill(), x - origin, y);
  }
  int origin = filled + (x - filled) / 3 * 3;
  return BarPixel(Background(), x - origin, y);
}

TEST_F(SplashTest, DeterminateBar) {
  OnWorker([&] {
    Start();
    struct Case {
      int progress;
      int filled;
    } cases[] = {{0, 0}, {50, 210}, {100, 420}, {33, 138}};
    // The filled width is rounded down: 33 percent of 420 is 138.6 and gives 138.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.progress);
      SetProgress(c.progress);
      SplashState state = GetSplashState();
      ASSERT_EQ(state.surface.width, 420);
      ASSERT_EQ(state.surface.height, 238);
      // Mismatches are counted so that a wrong bar reports one failure instead of up to 7560.
      int mismatches = 0;
      for (int y = 0; y < kBarHeight; ++y)
        for (int x = 0; x < 420; ++x)
          if (PixelAt(state.surface, x, y) != ExpectedBar(x, y, c.filled)) ++mismatches;
      EXPECT_EQ(mismatches, 0);
      EXPECT_EQ(PixelAt(state.surface, 0, kBarHeight), 0xffffffu);  // buffer above the bar
      ExpectImageAt(state.surface, 10, 28);
    }
    // The 420-wide half bar: fill tile at 207, background from 210.
    SetProgress(50);
    SplashState state = GetSplashState();
    // Literal colours check the result independently of ExpectedBar, which takes its colours from
    // the same image loader.
    EXPECT_EQ(PixelAt(state.surface, 209, 17), 0xbecdf5u);
    EXPECT_EQ(PixelAt(state.surface, 209, 16), 0x83a0ebu);
    EXPECT_EQ(PixelAt(state.surface, 210, 17), 0xdadadau);
    EXPECT_EQ(PixelAt(state.surface, 210, 0), 0x737373u);
    EXPECT_EQ(PixelAt(state.surface, 207, 0), 0x0c3bb4u);
  });
}

// The stripe shift of a bar row: the s for which x shows column
// (x + 10 - s) % 10 of the stripe image.
int StripeShift(const RgbSurface& s) {
  // Tries each shift on three rows across the full width and returns the first that fits, or -1.
  // At shift 1, x = 0 shows column 9, so a growing shift moves the stripes right. Adding 10 keeps
  // the column from going negative.
  Image stripes = Stripes();
  for (int shift = 0; shift < 10; ++shift) {
    bool all = true;
    for (int x = 0; x < s.width && all; ++x)
      for (int y : {0, 8, 17})
        if (PixelAt(s, x, y) != BarPixel(stripes, (x + 10 - shift) % 10, y)) all = false;
    if (all) return shift;
  }
  return -1;
}

TEST_F(SplashTest, StripesMoveOnePixelPerRedrawAndRepeatEvery11) {
  OnWorker([&] {
    Start();
    SetProgress(-1);
    EXPECT_TRUE(GetSplashState().animating);
    std::vector<int> shifts;
    std::vector<RgbSurface> frames;
    // The vectors are captured by reference and read right after this call, so it must not return
    // before the block has run.
    platform::RunOnMainThread([&] {
      // Consecutive draws: the redraw thread cannot come in between.
      for (int i = 0; i < 23; ++i) {
        RgbSurface surface;
        surface.Resize(420, 238);
        // Drawing itself advances the stripes, so calling it in a loop steps through the animation
        // without waiting for the timer.
        TheSplashView()->DrawRect(surface);
        shifts.push_back(StripeShift(surface));
        frames.push_back(surface);
      }
    });
    int still = 0;
    for (int i = 0; i + 1 < 23; ++i) {
      ASSERT_GE(shifts[i], 0);
      // Modulo 10 makes the wrap count as one step: from 9 to 0 is (0 - 9 + 10) % 10 = 1. The
      // offset runs through 11 values but the pattern repeats every 10, so offsets 10 and 0 look
      // alike and give a step of 0.
      int step = (shifts[i + 1] - shifts[i] + 10) % 10;
      EXPECT_TRUE(step == 1 || step == 0) << i;
      if (step == 0) ++still;
      if (i + 11 < 23) {
        EXPECT_EQ(frames[i].pixels, frames[i + 11].pixels) << i;
      }
    }
    EXPECT_EQ(still, 2);  // one pause (offset 10 back to 0) per 11 draws
  });
}

TEST_F(SplashTest, AnimationRedrawsUntilItStops) {
  OnWorker([&] {
    Start();
    SetProgress(-1);
    uint64_t before = GetSplashState().drawCount;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A low bound on purpose: a slow machine may draw fewer frames in 300 ms, and the test only
    // needs to see that redraws keep coming.
    EXPECT_GE(GetSplashState().drawCount, before + 3);
    SetProgress(40);
    EXPECT_FALSE(GetSplashState().animating);
    // Counted again after the change to 40, since that change causes a redraw of its own.
    before = GetSplashState().drawCount;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(GetSplashState().drawCount, before);
  });
}

TEST_F(SplashTest, ProgressClampsAndResizesAroundTheCentre) {
  OnWorker([&] {
    Start();
    platform::Frame start = GetSplashState().frame;
    // The cases run in order, each from the state the last one left. Only -1 and -100 keep their
    // meaning here; -150 and -250 clamp to 0 and values above 100 to 100. Returning to -100 shows
    // that repeated resizing does not make the window drift.
    struct Case {
      int set;
      int progress;
      int height;
      bool animating;
    } cases[] = {
        {150, 100, 238, false}, {-150, 0, 238, false},    {-100, -100, 220, false},
        {-1, -1, 238, true},    {-100, -100, 220, false}, {-250, 0, 238, false},
        {101, 100, 238, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.set);
      SetProgress(c.set);
      SplashState state = GetSplashState();
      EXPECT_EQ(state.progress, c.progress);
      EXPECT_EQ(state.frame.height, c.height);
      EXPECT_EQ(state.animating, c.animating);
      EXPECT_EQ(state.frame.width, 420);
      EXPECT_EQ(state.frame.x, start.x);
      // Growing by 18 rows lowers the bottom edge by 9, which keeps the centre in place; the width
      // and x stay as they were.
      EXPECT_EQ(state.frame.y, start.y - (c.height - 220) / 2);
    }
  });
}

TEST_F(SplashTest, SameProgressAgainRequestsNoRedraw) {
  OnWorker([&] {
    Start();
    SetProgress(50);
    uint64_t drawn = GetSplashState().drawCount;
    SetProgress(50);
    // 120 clamps to 100 and is the one real change. The 100 that follows equals the stored value,
    // so it asks for nothing.
    SetProgress(120);
    SetProgress(100);
    SplashState state = GetSplashState();
    EXPECT_EQ(state.drawCount, drawn + 1);  // only the change to 100
    EXPECT_EQ(state.progress, 100);
  });
}

TEST_F(SplashTest, UnreadableImageLeavesTheBorderAlone) {
  ASSERT_TRUE(testing::WriteSolidPng(dir_ / "bad.png", 4, 4, 0));
  FILE* f = fopen((dir_ / "bad.png").c_str(), "r+");
  ASSERT_TRUE(f);
  // Overwrites the first 7 bytes, part of the 8-byte PNG signature, and leaves the rest of the
  // file whole.
  fputs("garbage", f);
  fclose(f);
  for (std::string path : {dir_ / "missing.png", dir_ / "bad.png"}) {
    SCOPED_TRACE(path);
    OnWorker([&] {
      Start();
      // Start has already loaded the good logo, so a failed load must also drop the earlier image.
      // What remains is twice the buffer of 10, a white 20 x 20 window.
      configureSplash(path);
      SplashState state = GetSplashState();
      EXPECT_EQ(state.frame.width, 20);
      EXPECT_EQ(state.frame.height, 20);
      for (uint8_t byte : state.surface.pixels) ASSERT_EQ(byte, 0xff);
    });
  }
}

TEST_F(SplashTest, NothingAfterCleanup) {
  OnWorker([&] {
    Start();
    ShowSplash();
    SetProgress(-1);
    EXPECT_TRUE(GetSplashState().shown);
    // Called while the splash is shown and the stripes are moving, so clean-up has to end the
    // animation as well as remove the window.
    SplashCleanup();
    SplashState state = GetSplashState();
    EXPECT_FALSE(state.hasWindow);
    EXPECT_FALSE(state.animating);
    // Late calls from a worker must be harmless: none of these may bring the window back.
    HideSplash();
    ShowSplash();
    SetProgress(30);
    ResizeSplash(100, 100);
    configureSplash(dir_ / "logo.png");
    EXPECT_FALSE(GetSplashState().hasWindow);
  });
}

}  // namespace
}  // namespace qv
