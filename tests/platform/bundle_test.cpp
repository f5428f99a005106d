// Bundles and the main bundle's name: property list reading, finding a
// bundle's executable, loading it, and CFBundleName for a program in X.app.
#include "platform/bundle.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/app.h"
#include "tests/common/temp_dir.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// Creates the folders on the way and replaces an older file, so a test can give a bundle a new
// Info.plist between two checks.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Puts the text into the top-level dictionary of a complete property list. The text is not
// escaped, so a case can pass tags, entities, comments or CDATA as they are.
std::string Plist(const std::string& dictBody) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         dictBody + "\n</dict>\n</plist>\n";
}

// The entity case decodes to UTF-8: &#x263A; becomes E2 98 BA and &#65; becomes A. Its expected
// literal is split because that A would otherwise be read as part of the \xBA escape.
TEST(PlistString, ReadsTopLevelStrings) {
  struct Case {
    const char* body;
    // No value and an empty value differ: an empty string element gives "", while a missing key or
    // a value of another type gives nullopt.
    std::optional<std::string> value;
  } cases[] = {
      {"<key>CFBundleName</key><string>My App</string>", "My App"},
      {"<key>Other</key><string>x</string>\n\t<key>CFBundleName</key>\n\t<string>B</string>", "B"},
      {"<key>CFBundleName</key><string>A &amp; B &lt;&#x263A;&#65;&gt;</string>",
       "A & B <\xE2\x98\xBA"
       "A>"},
      {"<key>CFBundleName</key><!-- a comment --><string><![CDATA[<raw>]]></string>", "<raw>"},
      {"<key>CFBundleName</key><string/>", ""},
      // Not a string value, and keys of nested dictionaries do not count.
      {"<key>CFBundleName</key><integer>3</integer>", std::nullopt},
      {"<key>Nested</key><dict><key>CFBundleName</key><string>inner</string></dict>", std::nullopt},
      {"<key>Flag</key><true/><key>CFBundleName</key><string>after</string>", "after"},
      {"<key>CFBundleNameX</key><string>x</string>", std::nullopt},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    WriteFile(dir / "Info.plist", Plist(c.body));
    EXPECT_EQ(PlistString(dir / "Info.plist", "CFBundleName"), c.value) << c.body;
  }
  EXPECT_EQ(PlistString(dir / "missing.plist", "CFBundleName"), std::nullopt);
  // The text ends inside the string element. The "x" read so far must not be returned as a value.
  WriteFile(dir / "broken.plist", "<plist><dict><key>CFBundleName</key><string>x");
  EXPECT_EQ(PlistString(dir / "broken.plist", "CFBundleName"), std::nullopt);
  // Well-formed XML, but without the plist element around the dictionary, so the key in it does
  // not count.
  WriteFile(dir / "noplist.xml", "<dict><key>CFBundleName</key><string>x</string></dict>");
  EXPECT_EQ(PlistString(dir / "noplist.xml", "CFBundleName"), std::nullopt);
}

// Builds one bundle step by step, and each check depends on the files left by the steps before it.
TEST(BundleExecutablePath, InfoPlistFirstThenSingleMacOSEntry) {
  testing::TempDir dir;
  std::string b = dir / "B.plugin";
  EXPECT_FALSE(IsBundle(b));
  // These folders alone make it a bundle; there is no Info.plist yet.
  fs::create_directories(b + "/Contents/MacOS");
  EXPECT_TRUE(IsBundle(b));
  EXPECT_EQ(BundleExecutablePath(b), std::nullopt);  // empty MacOS folder

  // With no Info.plist to name it, the single entry is the executable. The file is empty, so its
  // content plays no part in the choice.
  WriteFile(b + "/Contents/MacOS/only.so", "");
  EXPECT_EQ(BundleExecutablePath(b), b + "/Contents/MacOS/only.so");
  WriteFile(b + "/Contents/MacOS/second.so", "");
  EXPECT_EQ(BundleExecutablePath(b), std::nullopt);  // two entries name none

  WriteFile(b + "/Contents/Info.plist",
            Plist("<key>CFBundleExecutable</key><string>second.so</string>"));
  // The folder still holds two entries; the name in Info.plist now settles which one is meant.
  EXPECT_EQ(BundleExecutablePath(b), b + "/Contents/MacOS/second.so");
  // A name that leaves Contents/MacOS is not taken; the two entries stay.
  WriteFile(b + "/Contents/Info.plist",
            Plist("<key>CFBundleExecutable</key><string>../../x.so</string>"));
  EXPECT_EQ(BundleExecutablePath(b), std::nullopt);
}

// Goes through three states of one bundle without an Info.plist: no executable, a file that is no
// library, and a real library. Only the last one loads.
TEST(LoadBundleExecutable, LoadsGlobalAndReportsFailures) {
  testing::TempDir dir;
  std::string b = dir / "Lib.plugin";
  fs::create_directories(b + "/Contents/MacOS");
  std::string error;
  EXPECT_FALSE(LoadBundleExecutable(b, error));
  EXPECT_NE(error, "");

  WriteFile(b + "/Contents/MacOS/bad.so", "not a library");
  // Cleared so that the text checked below comes from this call and not from the one before.
  error.clear();
  EXPECT_FALSE(LoadBundleExecutable(b, error));
  EXPECT_NE(error, "");
  // Must go before the link is made: with two entries and no Info.plist, no executable would be
  // found.
  fs::remove(b + "/Contents/MacOS/bad.so");

  // A real library, loaded through a link as runtime bundles have it.
  void* self = dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(self, nullptr) << "libm is loaded by every test program";
  Dl_info info{};
  // Looks up the library file that holds cos, because its path differs between systems. dladdr
  // returns 0 when it finds nothing.
  ASSERT_NE(dladdr(dlsym(self, "cos"), &info), 0);
  fs::create_symlink(info.dli_fname, b + "/Contents/MacOS/libm.so");
  error.clear();
  EXPECT_TRUE(LoadBundleExecutable(b, error)) << error;
  // Gives back the reference taken by dlopen above. RTLD_NOLOAD loads nothing new, but it still
  // counts as one.
  dlclose(self);
}

// The name is given only when the program sits in Contents/MacOS of a folder ending in .app whose
// Info.plist has CFBundleName. Each nullopt case lacks one of these: Y the key, Z the ending, the
// fourth the MacOS folder, and the last has no bundle at all.
TEST(BundleNameForProgram, OnlyForAProgramInsideAnAppBundle) {
  testing::TempDir dir;
  WriteFile(dir / "X.app/Contents/Info.plist",
            Plist("<key>CFBundleName</key><string>Shown Name</string>"));
  WriteFile(dir / "Y.app/Contents/Info.plist",
            Plist("<key>CFBundleExecutable</key><string>p</string>"));
  WriteFile(dir / "Z.plugin/Contents/Info.plist",
            Plist("<key>CFBundleName</key><string>Plugin</string>"));
  struct Case {
    std::string program;
    std::optional<std::string> name;
  } cases[] = {
      {dir / "X.app/Contents/MacOS/launcher", "Shown Name"},
      {dir / "Y.app/Contents/MacOS/launcher", std::nullopt},
      {dir / "Z.plugin/Contents/MacOS/launcher", std::nullopt},
      {dir / "X.app/Contents/launcher", std::nullopt},
      {dir / "launcher", std::nullopt},
  };
  // None of these program files exists; the name is worked out from the path and the Info.plist
  // files.
  for (const Case& c : cases) EXPECT_EQ(BundleNameForProgram(c.program), c.name) << c.program;
  // The test program itself does not sit in a bundle.
  EXPECT_EQ(MainBundleName(), std::nullopt);
  // Ties the test to the name of its own executable: renaming the test program means changing this
  // text.
  EXPECT_EQ(ProcessName(), "platform_bundle_test");
}

}  // namespace
}  // namespace qv::platform
