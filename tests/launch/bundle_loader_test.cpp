// BundleLoader's outcomes, each shown only in its log lines.
#include "launch/bundle_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/common/capture.h"
#include "tests/common/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(BundleLoader, LogsEachOutcome) {
  testing::TempDir dir;
  fs::create_directories(dir / "bad.plugin/Contents/MacOS");
  std::ofstream(dir / "bad.plugin/Contents/MacOS/lib.so") << "not a library";
  fs::create_directories(dir / "good.plugin/Contents/MacOS");
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&dlopen), &info), 0);
  fs::create_symlink(info.dli_fname, dir / "good.plugin/Contents/MacOS/lib.so");

  struct Case {
    std::string bundle;
    std::string line;
  } cases[] = {
      {dir / "missing.plugin", "[BundleLoader] Bundle is null?"},
      {dir / "bad.plugin", "[BundleLoader] Created Bundle\n"},
      {dir / "bad.plugin", "[BundleLoader] Could not load JRE bundle!"},
      {dir / "good.plugin", "[BundleLoader] Bundle Loaded OK\n"},
  };
  for (const Case& c : cases) {
    testing::Captured r = testing::CaptureInChild([&] { BundleLoader(c.bundle); });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("[BundleLoader] Creating jre path URL for path " + c.bundle + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[BundleLoader] URL is file://" + c.bundle + "/"), std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace qv
