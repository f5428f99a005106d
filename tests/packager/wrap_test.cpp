// The bundle and the update-server files the packager makes, read back with
// the wrapper's own readers: tail fields, params, and every archive entry
// extracted and verified with the tail's key.
#include "packager/bundle/wrap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "archive/streamer.h"
#include "archive/unarchiver.h"
#include "common/helpers.h"
#include "config/tail.h"
#include "gtest/gtest.h"
#include "integrity/signature.h"
#include "integrity/signing.h"
#include "stream/ring_buffer.h"
#include "tests/common/temp_dir.h"

namespace qv::packager {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Packages small made-up components, runtimes and applications inside the test process, then reads
// the results with the wrapper's own functions. The fixture writes the inputs and gives options
// that work; tests change some of them and expect either output that reads back whole or a refusal
// with a message. Reading has a fixed order: open the tail, read its fields, install the key found
// there, then extract entry after entry from the same stream. That checking key is state of the
// whole process, so tests that install it in this process clear it again.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every regular file below `root`, by relative path, with its content.
std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Empty folders and permissions are left out, so trees that differ only in those compare
    // equal.
    if (e.is_regular_file()) {
      files[fs::relative(e.path(), root).string()] = ReadAll(e.path().string());
    }
  }
  return files;
}

class Wrap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both registrations hold for the whole process and come before the first key: key generation
    // does its arithmetic through the library chosen here.
    UseLibTomMath();
    RegisterArchiveHashes();
    std::string error;
    // Made once, as RSA key generation is slow, and shared by the tests of the suite. release()
    // hands it over to the plain static pointer, so it outlives each fixture object.
    key_ = GenerateSigningKey(1040, &error).release();
    ASSERT_NE(key_, nullptr) << error;
  }

  void SetUp() override {
    root_ = dir_.path();
    component_ = root_ + "/component";
    WriteFile(component_ + "/lzma64", "#!/bin/sh\n");
    WriteFile(component_ + "/nativesplash.png", "png bytes");
    // The length 9 keeps both NULs: "6", a NUL, the six characters of a.Main, a NUL.
    WriteFile(component_ + "/QuveltaLaunch", std::string("6\0a.Main\0", 9));
    WriteFile(component_ + "/lib/component.jar", "jar bytes");
    runtime_ = root_ + "/runtime";
    WriteFile(runtime_ + "/Contents/Home/bin/java", "java");
    WriteFile(runtime_ + "/Contents/Home/bin/unpack200", "unpack200");
    WriteFile(runtime_ + "/Contents/Home/lib/rt.jar", "rt");
    // Also serves as a runtime folder that has no bin/java. Its QuveltaLaunch has the same name as
    // the component's but other content, so mixing up the two shows.
    app_ = root_ + "/app";
    WriteFile(app_ + "/hello.jar", "hello");
    WriteFile(app_ + "/QuveltaLaunch", "launch");
    program_ = root_ + "/program";
    // The literal is split because E is a hex digit and would be read as part of the \x7f escape.
    // The length is 1 + 17 = 18 bytes.
    WriteFile(program_, std::string("\x7f"
                                    "ELF program bytes",
                                    18));
  }

  // A complete offline setup that wraps without error. Tests change a copy of it, so a refusal can
  // be traced to the change.
  WrapOptions Options() {
    WrapOptions o;
    o.wrapperProgram = program_;
    o.bundlePath = root_ + "/Out/Sample.app";
    o.appName = "Sample";
    o.appVersion = "3";
    o.jreVersion = "17";
    o.guVersion = "7";
    o.installType = "perm_user";
    o.requiredJavaVersion = "0";
    o.updateUrl = "http://127.0.0.1:1/updates";
    o.signingKey = key_;
    o.componentFolder = component_;
    o.runtime = runtime_;
    o.appFolder = app_;
    o.params = {{"jre_name", "SampleJRE"}, {"force_spawn", "true"}};
    o.preset = 0;
    o.scratchRoot = root_;
    return o;
  }

  // The key the wrapper would install from the tail's hex text.
  static void InstallTailKey(const std::string& hex) {
    // Two hex digits make one byte, and one byte is spare: 10 digits need 5 bytes and get 6.
    // HexToBytes returns the length that the import then uses.
    std::vector<uint8_t> der(hex.size() / 2 + 1);
    int n = HexToBytes(der, hex);
    SetSignatureKey(ImportPublicKey(der.data(), n));
  }

  TempDir dir_;
  std::string root_, component_, runtime_, app_, program_;
  static rsa_key* key_;
};

rsa_key* Wrap::key_ = nullptr;

TEST_F(Wrap, OfflineBundleReadsBackAsTheWrapperReadsIt) {
  WrapOptions o = Options();
  std::string error;
  ASSERT_TRUE(WrapApplication(o, error)) << error;
  std::string contents = o.bundlePath + "/Contents";
  std::string program = contents + "/MacOS/Sample";
  ASSERT_TRUE(fs::exists(program));
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_NE(ReadAll(contents + "/Info.plist").find("<string>Sample</string>"), std::string::npos);

  std::shared_ptr<RingBuffer> params = OpenParamsFile(contents + "/MacOS");
  ParamsContent pc = ReadParams(*params);
  params->Close();
  ASSERT_EQ(pc.count, 2);
  // The pairs keep the order they had in the options, so index 1 is force_spawn.
  EXPECT_EQ(pc.pairs[0].name, "jre_name");
  EXPECT_EQ(pc.pairs[1].value, "true");

  std::shared_ptr<RingBuffer> tail = OpenTail(program, contents + "/MacOS");
  TailFields f = ReadTailFields(*tail);
  EXPECT_EQ(f.appName, "Sample");
  EXPECT_EQ(f.appVersion, "3");
  EXPECT_EQ(f.jreVersion, "17");
  EXPECT_EQ(f.guVersion, "7");
  EXPECT_EQ(f.installType, "perm_user");
  EXPECT_EQ(f.updateUrl, "http://127.0.0.1:1/updates");
  EXPECT_EQ(f.skipSystemJre, "");
  EXPECT_EQ(f.signaturePublicKey, PublicKeyHex(*key_));
  // Has to come before the first extraction, which checks the nested archives with this key.
  InstallTailKey(*f.signaturePublicKey);

  // Entries in the wrapper's order: 1-5 the component, 6 the runtime, 7-8
  // the application; each nested archive is verified on the way.
  std::string gu = root_ + "/gu", jre = root_ + "/jre", app = root_ + "/appout";
  // Separate folders, since the component and the application both hold a QuveltaLaunch and one
  // would overwrite the other.
  for (const std::string& folder : {gu, jre, app}) fs::create_directories(folder);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(ExtractSingleEntry(*tail, gu), 0) << i;
  EXPECT_EQ(ExtractSingleEntry(*tail, jre), 0);
  for (int i = 7; i <= 8; ++i) EXPECT_EQ(ExtractSingleEntry(*tail, app), 0) << i;
  EXPECT_EQ(ExtractSingleEntry(*tail, app), -1) << "nothing after entry 8";
  tail->Close();
  // Whole trees are compared, so a missing, an extra and a changed file each fail.
  EXPECT_EQ(Files(gu), Files(component_));
  EXPECT_EQ(Files(jre), Files(runtime_));
  EXPECT_EQ(Files(app), Files(app_));
  // RuntimeArchiveCheckSaysWhyItIsRefused expects no key to be installed, so none may be left
  // behind here.
  SetSignatureKey(nullptr);
}

TEST_F(Wrap, OnlineBundleCarriesOnlyTheComponentAndMayKeepItsTailApart) {
  WrapOptions o = Options();
  // A part and its version go together: an application folder without a version is refused, so
  // both are cleared for each part left out.
  o.runtime.clear();
  o.jreVersion.clear();
  o.appFolder.clear();
  o.appVersion.clear();
  o.tailInResources = true;
  o.skipSystemJre = true;
  // Takes the place of the application name as the file name below MacOS.
  o.programName = "wrapper";
  std::string error;
  ASSERT_TRUE(WrapApplication(o, error)) << error;
  std::string contents = o.bundlePath + "/Contents";
  // The program is the wrapper as built; the tail stands in Resources/Tail.
  EXPECT_EQ(ReadAll(contents + "/MacOS/wrapper"), ReadAll(program_));
  // The program equals its input and so carries no tail; the reader has to find the separate file
  // by itself.
  std::shared_ptr<RingBuffer> tail = OpenTail(contents + "/MacOS/wrapper", contents + "/MacOS");
  TailFields f = ReadTailFields(*tail);
  EXPECT_EQ(f.appVersion, "");
  EXPECT_EQ(f.jreVersion, "");
  // The key that verifies the runtime it downloads.
  EXPECT_EQ(f.signaturePublicKey, PublicKeyHex(*key_));
  EXPECT_EQ(f.skipSystemJre, "1");
  InstallTailKey(*f.signaturePublicKey);
  std::string gu = root_ + "/gu";
  fs::create_directories(gu);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(ExtractSingleEntry(*tail, gu), 0) << i;
  // The stream ends after the component's five entries, with no runtime or application behind
  // them.
  EXPECT_EQ(ExtractSingleEntry(*tail, gu), -1);
  tail->Close();
  EXPECT_EQ(Files(gu), Files(component_));
  SetSignatureKey(nullptr);
}

// Settings that would give a wrapper that fails on the user's machine are
// refused before anything is written, with a message that names the fix.
TEST_F(Wrap, RefusesEverySettingThatGivesAnInstallerThatCannotWork) {
  std::string error;
  // A second valid key: the archive signed with it is well formed, and only the signature does not
  // fit the options.
  RsaKeyPtr other = GenerateSigningKey(1040, &error);
  ASSERT_NE(other, nullptr) << error;
  const std::string otherArchive = root_ + "/other.p2.l2";
  ASSERT_TRUE(WriteRuntimeArchive(runtime_, otherArchive, other.get(), 0, 1, error)) << error;
  WriteFile(root_ + "/junk.p2.l2", "this is no archive\n");
  struct Case {
    const char* name;
    // std::function, because some of these lambdas capture the fixture or a local path and so
    // cannot become plain function pointers.
    std::function<void(WrapOptions&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"application name with '-'", [](WrapOptions& o) { o.appName = "My-App"; },
       "give --app-name a name without '-'"},
      {"empty application name", [](WrapOptions& o) { o.appName = ""; }, "is empty"},
      {"unknown install type", [](WrapOptions& o) { o.installType = "everyone"; },
       "unknown install type 'everyone': use perm_user"},
      {"runtime file that is no archive",
       [&](WrapOptions& o) { o.runtime = root_ + "/junk.p2.l2"; }, "is not a runtime archive"},
      {"runtime archive signed with another key", [&](WrapOptions& o) { o.runtime = otherArchive; },
       "does not pass its check with the key of --key"},
      {"online wrapper without a key",
       [](WrapOptions& o) {
         // With no runtime and no application this is an online wrapper. It has to check what it
         // downloads, so a missing key is refused even though the bundle itself holds no runtime.
         o.runtime.clear();
         o.jreVersion.clear();
         o.appFolder.clear();
         o.appVersion.clear();
         o.signingKey = nullptr;
       },
       "give --key"},
      {"runtime folder without bin/java", [&](WrapOptions& o) { o.runtime = app_; },
       "no Contents/Home/bin/java"},
      {"runtime name with '-'",
       [](WrapOptions& o) {
         // Replaces the whole list, so force_spawn goes too and the name is the only parameter
         // left.
         o.params = {{"jre_name", "Mac-JRE"}};
       },
       "give --jre-name a name without '-'"},
      {"empty runtime name",
       [](WrapOptions& o) {
         o.params = {{"jre_name", ""}};
       },
       "the runtime name '' is empty"},
      {"bundle identifier that is not reverse-DNS",
       [](WrapOptions& o) { o.bundleId = "Tom's App"; }, "is not a reverse-DNS name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WrapOptions o = Options();
    // This parent folder does not exist yet, so its mere presence after the call would show that
    // something was written before the refusal.
    o.bundlePath = root_ + "/refused/Out.app";
    c.change(o);
    error.clear();
    EXPECT_FALSE(WrapApplication(o, error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(root_ + "/refused")) << "nothing is written";
  }
  // The same archive made with the wrapper's own key is taken.
  const std::string ownArchive = root_ + "/own.p2.l2";
  // The counterpart to the refused archive: same folder and same settings, only the key differs,
  // so the refusal above was due to the key.
  ASSERT_TRUE(WriteRuntimeArchive(runtime_, ownArchive, key_, 0, 1, error)) << error;
  WrapOptions o = Options();
  o.runtime = ownArchive;
  EXPECT_TRUE(WrapApplication(o, error)) << error;
}

// A runtime archive is checked in the command's own process, with the
// extraction's settings given to it: the process-wide key is left alone,
// the wrapper's log lines stay out of the command's output, the scratch
// folder goes, and a refusal names its cause.
TEST_F(Wrap, RuntimeArchiveCheckSaysWhyItIsRefused) {
  std::string error;
  RsaKeyPtr other = GenerateSigningKey(1040, &error);
  ASSERT_NE(other, nullptr) << error;
  const std::string own = root_ + "/own.p2.l2";
  const std::string foreign = root_ + "/other.p2.l2";
  const std::string unsignedArchive = root_ + "/unsigned.p2.l2";
  const std::string noJava = root_ + "/nojava.p2.l2";
  ASSERT_TRUE(WriteRuntimeArchive(runtime_, own, key_, 0, 1, error)) << error;
  ASSERT_TRUE(WriteRuntimeArchive(runtime_, foreign, other.get(), 0, 1, error)) << error;
  ASSERT_TRUE(WriteRuntimeArchive(runtime_, unsignedArchive, nullptr, 0, 1, error)) << error;
  // Properly signed but made from the application folder, so it passes the signature check and
  // fails only for its content.
  ASSERT_TRUE(WriteRuntimeArchive(app_, noJava, key_, 0, 1, error)) << error;
  std::string whole = ReadAll(own);
  // The first half of a good archive: it begins correctly and then breaks off.
  WriteFile(root_ + "/cut.p2.l2", whole.substr(0, whole.size() / 2));
  WriteFile(root_ + "/junk.p2.l2", "this is no archive\n");
  const std::string scratchRoot = root_ + "/scratch";
  fs::create_directories(scratchRoot);
  // The unsigned archive appears twice: it is taken when no key is asked for and refused when one
  // is. The own and the foreign archive differ only in the key that signed them.
  const struct {
    std::string archive;
    const rsa_key* key;
    const char* message;  // empty: taken
  } cases[] = {
      {own, key_, ""},
      {unsignedArchive, nullptr, ""},
      {foreign, key_, "does not pass its check with the key of --key"},
      {unsignedArchive, key_, "does not pass its check with the key of --key"},
      {noJava, key_, "holds no Contents/Home/bin/java"},
      {root_ + "/cut.p2.l2", key_, "is not a runtime archive"},
      {root_ + "/junk.p2.l2", key_, "is not a runtime archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive + (c.key ? " with the key" : " without a key"));
    error.clear();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The capture covers just this call and is fetched before the expectations, so their own
    // failure messages are not swallowed.
    bool taken = CheckRuntime(c.archive, c.key, scratchRoot, nullptr, error);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(taken, *c.message == 0) << error;
    // For an archive that is taken the message is empty and found in any text, so the comparison
    // above decides.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(fs::is_empty(scratchRoot));
    // Shows that the check worked with the key passed to it and did not install it for the
    // process.
    EXPECT_EQ(SignatureKey(), nullptr);
  }
}

// In the default name a run of unsuitable characters becomes one hyphen, with none left at either
// end: the two bytes of the accented letter and the space after it give the single hyphen in
// "Caf-2". When nothing remains, "app" stands in.
TEST(BundleId, DefaultIsAValidReverseDnsName) {
  const struct {
    const char* name;
    const char* id;
  } cases[] = {
      {"Tom's \"Fancy\" App", "com.quvelta.Tom-s-Fancy-App"},
      {"QuveltaSample", "com.quvelta.QuveltaSample"},
      {"  --  ", "com.quvelta.app"},
      {"Caf\xc3\xa9 2", "com.quvelta.Caf-2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultBundleId(c.name), c.id) << c.name;
    EXPECT_TRUE(IsBundleId(DefaultBundleId(c.name))) << c.name;
  }
  // An identifier needs at least two parts, none of them empty, so "com" alone, a doubled dot and
  // a dot at either end fail; so do a space and an ampersand.
  for (const char* bad : {"", "com", "com..x", "com.x.", ".com.x", "com.x y", "com.x&y"}) {
    EXPECT_FALSE(IsBundleId(bad)) << bad;
  }
  EXPECT_TRUE(IsBundleId("org.example.My-App2"));
}

TEST_F(Wrap, RefusesWhatCannotBeInstalled) {
  struct Case {
    const char* name;
    // Plain function pointers cannot capture, so the root folder comes in as an argument.
    void (*change)(WrapOptions&, const std::string& root);
  } cases[] = {
      {"runtime without component",
       [](WrapOptions& o, const std::string&) {
         // The runtime stays set while the component goes. Its version is cleared as well, so a
         // leftover version cannot be the cause of the refusal.
         o.componentFolder.clear();
         o.guVersion.clear();
       }},
      {"application without version",
       [](WrapOptions& o, const std::string&) { o.appVersion.clear(); }},
      {"version not a number", [](WrapOptions& o, const std::string&) { o.guVersion = "7a"; }},
      {"component without splash",
       [](WrapOptions&, const std::string& root) {
         // Changes the files on disk, not the options; this is why the loop calls SetUp again for
         // each case.
         fs::remove(root + "/component/nativesplash.png");
       }},
      {"runtime folder without java",
       [](WrapOptions& o, const std::string& root) { o.runtime = root + "/app"; }},
      {"output is some other folder",
       [](WrapOptions& o, const std::string& root) { o.bundlePath = root + "/component"; }},
      {"name with a slash", [](WrapOptions& o, const std::string&) { o.appName = "a/b"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the inputs anew in the same temporary folder, which brings back a file that an
    // earlier case deleted.
    SetUp();
    WrapOptions o = Options();
    c.change(o, root_);
    std::string error;
    EXPECT_FALSE(WrapApplication(o, error));
    EXPECT_FALSE(error.empty());
    // Matters most for the case whose output path is the component folder: clearing the output
    // place before the check would delete an input.
    EXPECT_TRUE(fs::exists(root_ + "/component/lzma64")) << "nothing of the inputs is removed";
  }
}

TEST_F(Wrap, TamperedEntryFailsVerification) {
  WrapOptions o = Options();
  std::string error;
  ASSERT_TRUE(WrapApplication(o, error)) << error;
  std::string program = o.bundlePath + "/Contents/MacOS/Sample";
  // A byte well inside the last entries (the application's archive).
  std::string bytes = ReadAll(program);
  // XOR with a value other than zero is sure to change the byte, and the file keeps its length, so
  // the entries stay where they were.
  bytes[bytes.size() - 200] ^= 0x55;
  WriteFile(program, bytes);
  // Runs in the child process of EXPECT_EXIT, so the key it installs and the stream it leaves open
  // vanish with that process.
  auto extractAll = [&] {
    std::shared_ptr<RingBuffer> tail = OpenTail(program, o.bundlePath + "/Contents/MacOS");
    TailFields f = ReadTailFields(*tail);
    InstallTailKey(*f.signaturePublicKey);
    std::string out = root_ + "/x";
    fs::create_directories(out);
    // The damaged entry ends the process (a failed signature) or is
    // reported as not extracted whole.
    int failed = 0;
    for (int i = 1; i <= 8; ++i) failed += ExtractSingleEntry(*tail, out) != 0;
    // _exit skips the exit handlers and static destructors that the child inherited from the test
    // program. Status 0 would mean that all eight entries came out whole despite the damage.
    _exit(failed > 0 ? 1 : 0);
  };
  EXPECT_EXIT(extractAll(), ::testing::ExitedWithCode(1), "");
}

TEST_F(Wrap, PublishLaysOutTheServerFiles) {
  PublishOptions p;
  p.runtime = runtime_;
  p.jreName = "SampleJRE";
  p.version = "123";
  p.outFolder = root_ + "/www";
  p.signingKey = key_;
  p.preset = 0;
  std::string error;
  ASSERT_TRUE(PublishRuntime(p, error)) << error;
  // The version stands in this file, and again in the archive's name below.
  EXPECT_EQ(ReadAll(p.outFolder + "/Quvelta-SampleJRE-version.txt"), "123\n");
  std::string archive = p.outFolder + "/Quvelta-SampleJRE-123-archive.p2.l2";
  ASSERT_TRUE(fs::exists(archive));

  // The archive is what the wrapper's download pipeline decompresses and
  // verifies.
  InstallTailKey(*PublicKeyHex(*key_));
  std::string out = root_ + "/extracted";
  fs::create_directories(out);
  FILE* file = fopen(archive.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  ExtractHandle handle = StartExtractStream(OpenFileStream(file, 0), out);
  // The files can be compared only after this wait, which returns the result of the extraction
  // started above.
  EXPECT_EQ(WaitForExtractStream(handle), 0);
  EXPECT_EQ(Files(out), Files(runtime_));
  SetSignatureKey(nullptr);

  // The version becomes part of a file name, where "../1" would lead out of the folder. Only this
  // field changes between calls, so each refusal is due to it.
  for (const char* bad : {"", "12a", "1.2", "../1"}) {
    p.version = bad;
    EXPECT_FALSE(PublishRuntime(p, error)) << bad;
  }
  // Digits alone are not enough: 51 of them are too many.
  p.version = std::string(51, '1');
  EXPECT_FALSE(PublishRuntime(p, error));
}

}  // namespace
}  // namespace qv::packager
