// Tails written by the packaging code read back by the programs' own tail
// readers, byte for byte.
#include "packager/archive/tail_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/common/temp_dir.h"

namespace qv::packager {
namespace {

namespace fs = std::filesystem;

// Writes tails with the packaging functions and reads them back through OpenTail, ReadTailFields
// and ReadLauncherTailStrings, so the writer and both readers must agree on field order,
// terminators and limits. Slurp gives the raw bytes for exact comparisons, AllFields a set that
// passes CheckTailFields, and Drain what follows the fields in a stream. The last test spoils that
// set one field at a time and expects a refusal with no output file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TailFields AllFields() {
  TailFields f;
  f.appName = "Demo App";
  f.appVersion = "12";
  f.jreVersion = "31";
  f.guVersion = "4";
  f.minSplashMs = "1500";
  f.signaturePublicKey = std::string(8191, 'f');  // the longest that fits
  f.canOverrideSplash = "1";
  f.installType = "perm_user";
  f.silentParameter = "-silent";
  f.requiredJavaVersion = "1.8";
  f.updateUrl = "https://updates.example.invalid/demo/";
  f.skipSystemJre = "1";
  return f;
}

// Everything a stream still holds.
std::string Drain(RingBuffer& stream) {
  std::string rest;
  char chunk[4096];
  // Whatever is not a positive count ends the loop.
  int n;
  while ((n = stream.Read(chunk, sizeof chunk)) > 0) rest.append(chunk, n);
  return rest;
}

TEST(TailWriter, ProgramTailReadsBackThroughTheWrapperReader) {
  testing::TempDir dir;
  // The program ends in the marker's first byte: the tail is still found.
  std::ofstream(dir / "prog", std::ios::binary) << "#!program\x1D";
  // The explicit length 9 (5 letters, a NUL, 3 letters) keeps the NUL inside the entry, so a copy
  // that treats entries as text would be caught.
  std::ofstream(dir / "entry1", std::ios::binary) << std::string("entry\0one", 9);
  std::ofstream(dir / "entry2", std::ios::binary) << "entry two";
  TailFields fields = AllFields();
  std::string error;
  ASSERT_TRUE(WriteProgramWithTail(dir / "prog", dir / "out", fields,
                                   {dir / "entry1", dir / "entry2"}, error))
      << error;
  // The input came from an ofstream, which sets no execute bit, so the writer has to add it.
  EXPECT_EQ(fs::status(dir / "out").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(Slurp(dir / "out").rfind("#!program\x1D", 0), 0u);

  std::shared_ptr<RingBuffer> tail = OpenTail(dir / "out", dir.path());
  // Reading the fields leaves the stream at the first entry, so Drain must come after it; the two
  // entries then follow each other with nothing between.
  TailFields read = ReadTailFields(*tail);
  EXPECT_EQ(read.appName, fields.appName);
  EXPECT_EQ(read.signaturePublicKey, fields.signaturePublicKey);
  EXPECT_EQ(read.installType, fields.installType);
  EXPECT_EQ(read.updateUrl, fields.updateUrl);
  EXPECT_EQ(read.skipSystemJre, fields.skipSystemJre);
  EXPECT_EQ(Drain(*tail), std::string("entry\0one", 9) + "entry two");
}

TEST(TailWriter, TailFileHasNoMarkerAndFeedsTheLauncherReader) {
  testing::TempDir dir;
  TailFields fields;
  fields.appName = "Demo";
  fields.installType = "perm_all";  // absent fields are written empty
  std::string error;
  ASSERT_TRUE(WriteTailFile(dir / "Tail", fields, {}, error)) << error;
  std::string bytes = Slurp(dir / "Tail");
  // Each field ends in one NUL: "Demo" takes 5 bytes, six empty fields 6, "perm_all" 9 and four
  // empty fields 4, which is 24 bytes for twelve fields.
  EXPECT_EQ(bytes, std::string("Demo\0\0\0\0\0\0\0perm_all\0\0\0\0\0", 5 + 6 + 9 + 4));
  EXPECT_EQ(bytes, TailBytes(fields, false));
  std::array<uint8_t, 128> marker = TailMarker();
  EXPECT_EQ(TailBytes(fields, true),
            std::string(reinterpret_cast<const char*>(marker.data()), 128) + bytes);

  FILE* file = fopen((dir / "Tail").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::array<std::string, 10> strings = ReadLauncherTailStrings(file);
  fclose(file);
  EXPECT_EQ(strings[0], "Demo");
  // Index 7, because the name and six empty fields come before it.
  EXPECT_EQ(strings[7], "perm_all");
}

TEST(TailWriter, RefusesFieldsTheReadersWouldCut) {
  // Each edit spoils one field of a set that otherwise passes, so the problem text has to name
  // that field. The key has 8192 characters where 8191 pass, and the NUL in "perm\0all" would end
  // the field after "perm" and shift the fields behind it by one.
  struct Case {
    void (*edit)(TailFields&);
    const char* what;
  } cases[] = {
      {[](TailFields& f) { f.appName = std::string(1024, 'a'); }, "App Name"},
      {[](TailFields& f) { f.signaturePublicKey = std::string(8192, 'f'); },
       "Signature Public Key"},
      {[](TailFields& f) { f.skipSystemJre = "10"; }, "Skip System JRE"},
      {[](TailFields& f) { f.installType = std::string("perm\0all", 8); }, "Install Type"},
  };
  testing::TempDir dir;
  std::ofstream(dir / "prog") << "program";
  for (const Case& c : cases) {
    TailFields fields = AllFields();
    c.edit(fields);
    std::optional<std::string> problem = CheckTailFields(fields);
    ASSERT_NE(problem, std::nullopt) << c.what;
    EXPECT_NE(problem->find(c.what), std::string::npos) << *problem;
    std::string error;
    EXPECT_FALSE(WriteProgramWithTail(dir / "prog", dir / "out", fields, {}, error));
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  // The unedited set passes, so the refusals above come from the edits.
  EXPECT_EQ(CheckTailFields(AllFields()), std::nullopt);

  // Failures leave no partial output behind, and never eat the program.
  std::string error;
  EXPECT_FALSE(
      WriteProgramWithTail(dir / "prog", dir / "out", AllFields(), {dir / "missing"}, error));
  EXPECT_FALSE(fs::exists(dir / "out"));
  // Input and output are the same path: opening it for writing would empty the program before it
  // was read.
  EXPECT_FALSE(WriteProgramWithTail(dir / "prog", dir / "prog", AllFields(), {}, error));
  EXPECT_EQ(Slurp(dir / "prog"), "program");
}

}  // namespace
}  // namespace qv::packager
