// A bundle that reads like a native application's: the versions people
// read, the identifier, the copyright, the icon, the document types and the
// URL schemes, as Python's plistlib reads Info.plist and icns2png (Debian's
// icnsutils) reads the .icns; the version people read reaches the
// application and its run log.
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <fstream>

#include "packager/bundle/icns.h"
#include "tests/wrapper/app_project_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

constexpr char kHello[] = R"(package com.example;

public class Hello {
  public static void main(String[] args) {
    System.out.println("shown as " + System.getProperty("quvelta.display.version"));
  }
}
)";

// The icon: a red square on a transparent ground, so that each size shows
// whether it was drawn from it.
constexpr int kIconSide = 300;

void WriteIcon(const std::string& path) {
  std::vector<uint8_t> rgba(kIconSide * kIconSide * 4, 0);
  for (int y = kIconSide / 4; y < kIconSide * 3 / 4; ++y) {
    for (int x = kIconSide / 4; x < kIconSide * 3 / 4; ++x) {
      uint8_t* p = &rgba[(y * kIconSide + x) * 4];
      p[0] = 220, p[1] = 20, p[2] = 40, p[3] = 255;
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = image.height = kIconSide;
  image.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr));
}

class NativeBundleTest : public AppProjectTest {
 protected:
  void SetUp() override {
    AppProjectTest::SetUp();
    if (IsSkipped()) return;
    MakeProject("src/com/example/Hello.java", kHello, "com.example.Hello");
    WriteIcon(work_ + "/icon.png");
  }
};

TEST_F(NativeBundleTest, InfoPlistAndIconReadAsMacOSReadsThem) {
  RunResult made = Run(Packager(), {"wrap",
                                    "--input",
                                    "libs",
                                    "--main-jar",
                                    "hello.jar",
                                    "--app-name",
                                    "Hello",
                                    "--app-version",
                                    "10203",
                                    "--display-version",
                                    "1.2.3",
                                    "--key",
                                    "app.key",
                                    "--bundle-id",
                                    "com.example.Hello",
                                    "--copyright",
                                    "\xc2\xa9 2026 Example & Sons <legal>",
                                    "--icon",
                                    "icon.png",
                                    "--file-association",
                                    "hello:application/x-hello:Editor:Hello document",
                                    "--file-association",
                                    ".hlog:text/x-hello-log:Viewer:Hello log: read only",
                                    "--url-scheme",
                                    "hello",
                                    "--url-scheme",
                                    "hello-beta",
                                    "--preset",
                                    "0",
                                    "--out",
                                    "dist/Hello.app"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_EQ(made.out,
            "packager wrap: wrote dist/Hello.app (offline wrapper of Hello version 10203, shown "
            "as 1.2.3)\n");

  // plistlib reads the file whole (it refuses malformed XML) and gives it
  // back as JSON, keys sorted, so one comparison checks every value.
  std::string contents = work_ + "/dist/Hello.app/Contents";
  RunResult plist =
      Run("/usr/bin/python3", {"-c",
                               "import json, plistlib, sys\n"
                               "with open(sys.argv[1], 'rb') as f: p = plistlib.load(f)\n"
                               "p.pop('QuveltaPackagerVersion')\n"
                               "print(json.dumps(p, sort_keys=True, ensure_ascii=False))\n",
                               contents + "/Info.plist"});
  ASSERT_EQ(plist.status, 0) << plist.err;
  EXPECT_EQ(
      plist.out,
      R"({"CFBundleDocumentTypes": [{"CFBundleTypeExtensions": ["hello"], )"
      R"("CFBundleTypeIconFile": "Hello.icns", "CFBundleTypeMIMETypes": ["application/x-hello"], )"
      R"("CFBundleTypeName": "Hello document", "CFBundleTypeRole": "Editor"}, )"
      R"({"CFBundleTypeExtensions": ["hlog"], "CFBundleTypeIconFile": "Hello.icns", )"
      R"("CFBundleTypeMIMETypes": ["text/x-hello-log"], "CFBundleTypeName": )"
      R"("Hello log: read only", "CFBundleTypeRole": "Viewer"}], )"
      R"("CFBundleExecutable": "Hello", "CFBundleIconFile": "Hello.icns", )"
      R"("CFBundleIdentifier": "com.example.Hello", "CFBundleName": "Hello", )"
      R"("CFBundlePackageType": "APPL", "CFBundleShortVersionString": "1.2.3", )"
      R"("CFBundleURLTypes": [{"CFBundleURLName": "com.example.Hello", )"
      R"("CFBundleURLSchemes": ["hello", "hello-beta"]}], "CFBundleVersion": "10203", )"
      "\"NSHumanReadableCopyright\": \"\xc2\xa9 2026 Example & Sons <legal>\"}\n");

  // icns2png takes out each size it knows; each is the red square in the
  // middle of a transparent ground.
  fs::create_directories(work_ + "/icons");
  RunResult icons =
      Run("/usr/bin/icns2png", {"-x", "-o", work_ + "/icons", contents + "/Resources/Hello.icns"});
  ASSERT_EQ(icons.status, 0) << icons.out << icons.err;
  for (int side : {16, 32, 128, 256, 512, 1024}) {
    SCOPED_TRACE(side);
    std::string name =
        work_ + "/icons/Hello_" + std::to_string(side) + "x" + std::to_string(side) + "x32.png";
    packager::IconImage image;
    std::string error;
    ASSERT_TRUE(packager::ReadIconPng(name, image, error)) << error << "\n" << icons.out;
    EXPECT_EQ(image.side, side);
    const uint8_t* middle = &image.rgba[(side / 2 * side + side / 2) * 4];
    EXPECT_EQ(std::vector<int>(middle, middle + 4), (std::vector<int>{220, 20, 40, 255}));
    EXPECT_EQ(image.rgba[3], 0) << "the corner is transparent";
  }

  // The version people read is the application's system property, and the
  // run log shows it among the JVM's options.
  RunResult first = Run(contents + "/MacOS/Hello", {});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(Contains(first.out, "shown as 1.2.3\n")) << first.out;
  EXPECT_TRUE(Contains(first.out, "= -Dquvelta.display.version=1.2.3\n")) << first.out;
}

}  // namespace
}  // namespace qv::wrappertest
