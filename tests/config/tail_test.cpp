#include "config/tail.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/process.h"
#include "tests/common/capture.h"
#include "tests/common/temp_dir.h"

namespace qv {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// Copies by iterator range, so a zero byte in the span would not cut the string short.
std::string Bytes(std::span<const uint8_t> b) {
  return std::string(b.begin(), b.end());
}

// Ends each field with a NUL, the last one included: {"A", "1"} becomes the four bytes A, NUL, 1,
// NUL. The NUL is added as std::string(1, '\0') because appending the literal "\0" would add
// nothing.
std::string Fields(std::initializer_list<std::string> fields) {
  std::string out;
  for (const auto& f : fields) out += f + std::string(1, '\0');
  return out;
}

// Makes the parent folders first, since an ofstream does not create them. The stream is a
// temporary, so it is flushed and closed when the statement ends and a reader can open the file
// right after.
void Write(const std::string& path, const std::string& content) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A bundle X.app/Contents/{MacOS/prog,Resources/...}; returns the program path.
std::string MakeBundle(const TempDir& dir, const std::string& program) {
  std::string exe = dir / "X.app/Contents/MacOS/prog";
  Write(exe, program);
  return exe;
}

// The readers take this folder separately from the program path and reach the bundle's Resources
// folder from it through "/../Resources".
std::string ExeDir(const std::string& exe) {
  return stdfs::path(exe).parent_path().string();
}

const std::string kTwelve = Fields({"Acme Chat", "7", "170", "1234", "1500", "abcd", "1",
                                    "perm_user", "-quiet", "1.8+", "http://u/", "1"});

TEST(MarkerTest, MarkersAreTheKnownBytes) {
  auto tail = TailMarker();
  auto params = ParamsMarker();
  EXPECT_EQ(tail[0], 0x1D);
  EXPECT_EQ(tail[31], 0x4D);
  EXPECT_EQ(tail[32], 0x27);
  EXPECT_EQ(tail[127], 0x63);
  EXPECT_EQ(params[0], 0x59);
  EXPECT_EQ(params[47], 0xB8);
  EXPECT_EQ(params[63], 0xD8);
  // The scan relies on the first byte not recurring inside either marker.
  for (size_t i = 1; i < tail.size(); ++i) EXPECT_NE(tail[i], tail[0]);
  // With this property a partial match that breaks can only start again at the byte that broke it,
  // so the scan never has to go back in the file.
  for (size_t i = 1; i < params.size(); ++i) EXPECT_NE(params[i], params[0]);
}

// After a hit the stream must stand on the byte right behind the first marker, which each case
// proves by reading the rest. In "twice" the rest still holds the second marker. In "broken
// partial match" 60 marker bytes are followed by a whole new marker, whose first byte both ends
// the old match and starts the next. In "across a block boundary" 60 marker bytes lie in the first
// 64 KiB block and the remainder in the second.
TEST(MarkerTest, FindMarkerFindsTheFirstOccurrence) {
  std::string m = Bytes(TailMarker());
  struct Case {
    std::string name, content;
    bool found;
    std::string after;
  } cases[] = {
      {"plain", "prog" + m + "TAIL", true, "TAIL"},
      {"twice", "x" + m + "A" + m + "B", true, "A" + m + "B"},
      {"first byte before", "prog\x1D" + m + "T", true, "T"},
      {"broken partial match", m.substr(0, 60) + "\x1D" + m.substr(1) + "Z", true, "Z"},
      {"truncated", "prog" + m.substr(0, 127), false, ""},
      {"none", "no marker here", false, ""},
      {"empty", "", false, ""},
      // Large files are searched in blocks of 64 KiB.
      {"across a block boundary", std::string(65536 - 60, 'p') + m + "T", true, "T"},
      {"after a block boundary", std::string(65536, 'p') + m + "U", true, "U"},
      {"partial match at a boundary",
       std::string(65536 - 60, 'p') + m.substr(0, 70) + "p" + m + "V", true, "V"},
      {"far in", std::string(300000, 'p') + m + "W", true, "W"},
      {"truncated far in", std::string(300000, 'p') + m.substr(0, 127), false, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Write(dir / "f", c.content);
    FILE* f = fopen((dir / "f").c_str(), "rb");
    auto marker = TailMarker();
    auto out = testing::CaptureInChild([&] {
      // The search and the reading of the rest share one child, because the buffered position of f
      // moves only in the process that reads.
      bool found = FindMarker(f, marker, "Tail");
      std::string rest;
      for (int ch; (ch = getc(f)) != EOF;) rest += static_cast<char>(ch);
      printf("found=%d rest=[", found);
      // Written by length, since %s would stop at a NUL in the rest.
      fwrite(rest.data(), 1, rest.size(), stdout);
      printf("]\n");
    });
    fclose(f);
    // For a case without a marker the expected rest is empty: the failed search has consumed the
    // file to its end.
    std::string want = "found=" + std::to_string(c.found) + " rest=[" + c.after + "]";
    EXPECT_NE(out.out.find(want), std::string::npos) << c.name << ": " << out.out;
    if (!c.found) {
      EXPECT_NE(out.out.find("Could not find marker: Tail\n"), std::string::npos);
    }
  }
}

TEST(TailTest, AppendedTailAndResourcesTail) {
  std::string m = Bytes(TailMarker());
  {
    TempDir dir;
    // The program text ends in the marker's own first byte, so the real marker comes right after a
    // false start.
    std::string exe = MakeBundle(dir,
                                 "\x7f"
                                 "ELF...\x1D" +
                                     m + kTwelve + "ENTRY");
    auto c = testing::CaptureInChild([&] {
      auto tail = OpenTail(exe, ExeDir(exe));
      TailFields f = ReadTailFields(*tail);
      printf("name=%s key=%s url=%s skip=%s\n", f.appName->c_str(), f.signaturePublicKey->c_str(),
             f.updateUrl->c_str(), f.skipSystemJre->c_str());
      // Reading goes on where the twelfth field ended. The buffer is zeroed and one byte larger
      // than the request, so the text stays terminated although only the five bytes of ENTRY are
      // left.
      char rest[16] = {};
      tail->Read(rest, 15);
      printf("rest=%s\n", rest);
    });
    EXPECT_NE(c.out.find("[Extractor] Found tail marker\n"), std::string::npos);
    EXPECT_NE(c.out.find("name=Acme Chat key=abcd url=http://u/ skip=1\nrest=ENTRY"),
              std::string::npos)
        << c.out;
  }
  {
    // No marker in the program: Contents/Resources/Tail, read from its first byte.
    TempDir dir;
    std::string exe = MakeBundle(dir, "plain program");
    Write(dir / "X.app/Contents/Resources/Tail", kTwelve);
    auto c = testing::CaptureInChild([&] {
      TailFields f = ReadTailFields(*OpenTail(exe, ExeDir(exe)));
      printf("name=%s type=%s\n", f.appName->c_str(), f.installType->c_str());
    });
    EXPECT_NE(c.out.find("Could not find marker: Tail"), std::string::npos);
    // The path is logged as joined, with "/../" left in, so the expectation must not normalize it.
    EXPECT_NE(
        c.out.find("[Extractor] No tail found. Trying " + ExeDir(exe) + "/../Resources/Tail\n"),
        std::string::npos);
    EXPECT_NE(c.out.find("name=Acme Chat type=perm_user"), std::string::npos) << c.out;
  }
}

// A field counts only when its NUL arrives within its limit. A name of 1023 characters fits, one
// of 1024 does not; the skip flag takes "1" but not "10". The last case keeps kTwelve from its
// first NUL on, which swaps only the name and leaves twelve fields.
TEST(TailTest, ShortAndDamagedTails) {
  std::string m = Bytes(TailMarker());
  struct Case {
    std::string name, tail;
    int present;  // how many leading fields are there
  } cases[] = {
      {"ends after three fields", Fields({"A", "1", "2"}), 3},
      {"ends inside a field", Fields({"A", "1"}) + "unterminated", 2},
      {"empty", "", 0},
      {"over-long name", std::string(1024, 'n') + Fields({"1", "2"}), 0},
      {"over-long skip flag",
       Fields({"A", "1", "2", "3", "4", "k", "1", "t", "s", "j", "u"}) + "10" +
           std::string(1, '\0'),
       11},
      {"longest name fits", std::string(1023, 'n') + kTwelve.substr(kTwelve.find('\0')), 12},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string exe = MakeBundle(dir, "p" + m + c.tail);
    auto out = testing::CaptureInChild([&] {
      TailFields f = ReadTailFields(*OpenTail(exe, ExeDir(exe)));
      // Must list the fields in tail order, because the loop below counts the unbroken run from
      // the front.
      const std::optional<std::string>* all[] = {
          &f.appName,         &f.appVersion,          &f.jreVersion,        &f.guVersion,
          &f.minSplashMs,     &f.signaturePublicKey,  &f.canOverrideSplash, &f.installType,
          &f.silentParameter, &f.requiredJavaVersion, &f.updateUrl,         &f.skipSystemJre};
      int present = 0;
      while (present < 12 && all[present]->has_value()) ++present;
      // Counts fields set behind the first absent one. It must be 0: after a failed field, later
      // bytes may not slip into the wrong fields.
      int after = 0;
      for (int i = present; i < 12; ++i) after += all[i]->has_value();
      printf("present=%d after=%d\n", present, after);
    });
    EXPECT_NE(out.out.find("present=" + std::to_string(c.present) + " after=0"), std::string::npos)
        << c.name << "\n"
        << out.out;
  }
}

// The programs end with status 1 when there is no tail.
TEST(TailTest, MissingTailEndsTheRun) {
  TempDir dir;
  std::string exe = MakeBundle(dir, "no marker");
  EXPECT_EQ(OpenTail(exe, ExeDir(exe)), nullptr);
  auto c = testing::CaptureInChild([&] { EndProcess(OpenTail(exe, ExeDir(exe)) ? 0 : 1); });
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("[Extractor] ************************* Failed to extract wrapper tail - "
                       "couldn't open file " +
                       ExeDir(exe) + "/../Resources/Tail\n"),
            std::string::npos);
  auto d =
      testing::CaptureInChild([&] { EndProcess(OpenTail(dir / "missing", dir.path()) ? 0 : 1); });
  EXPECT_EQ(d.status, 1);
  EXPECT_NE(d.out.find("couldn't open file " + dir / "missing"), std::string::npos);
}

// The count is reported as the file states it, while the pairs are those read whole. A count of 3
// followed by a, b, c gives count 3 and one pair, as c has no value; a missing count gives -1, and
// -4 stays -4 with no pairs.
TEST(ParamsTest, ReadsPairsBehindTheMarker) {
  std::string pm = Bytes(ParamsMarker());
  // 199999 characters, which with the NUL make 200000 bytes; one more character and the pair is
  // dropped.
  std::string longValue(200000 - 1, 'v');
  struct Case {
    std::string name, content;
    int64_t count;
    size_t pairs;
  } cases[] = {
      {"two pairs", "junk" + pm + Fields({"2", "force_spawn", "1", "update_url", "http://x"}), 2,
       2},
      {"count zero", pm + Fields({"0", "a", "b"}), 0, 0},
      {"count missing", pm, -1, 0},
      {"fewer pairs than counted", pm + Fields({"3", "a", "b", "c"}), 3, 1},
      {"longest value", pm + Fields({"1", "splash", longValue}), 1, 1},
      {"over-long value", pm + Fields({"1", "splash", longValue + "v"}), 1, 0},
      {"negative count", pm + Fields({"-4", "a", "b"}), -4, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string exe = MakeBundle(dir, "prog");
    Write(dir / "X.app/Contents/Resources/AppParams.excludefromsigning", c.content);
    auto out = testing::CaptureInChild([&] {
      ParamsContent p = ReadParams(*OpenParamsFile(ExeDir(exe)));
      printf("count=%lld pairs=%zu\n", static_cast<long long>(p.count), p.pairs.size());
      if (!p.pairs.empty())
        printf("first=%s=%zu\n", p.pairs[0].name.c_str(), p.pairs[0].value.size());
    });
    EXPECT_NE(
        out.out.find("count=" + std::to_string(c.count) + " pairs=" + std::to_string(c.pairs)),
        std::string::npos)
        << c.name << "\n"
        << out.out.substr(0, 2000);
  }
}

// Values of legal lengths that once stalled the reader: with more than
// 153600 bytes of an unfinished value buffered, the file reader's next
// 51200-byte block did not fit and the field reader waited for a NUL.
TEST(ParamsTest, LongValuesUnderTheLimitAreReadWhole) {
  std::string pm = Bytes(ParamsMarker());
  struct Case {
    const char* name;
    std::vector<size_t> lengths;
  } cases[] = {
      {"three long values", {30000, 190000, 60000}},
      {"one value just under the limit after a short one", {10, 199999}},
      {"values around the old stall point", {153600, 153601, 160000, 199999}},
  };
  for (const auto& c : cases) {
    std::string content = pm + std::to_string(c.lengths.size()) + std::string(1, '\0');
    size_t total = 0;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      // Each value repeats its own letter (a, b, c and so on), so swapped or mixed values show up
      // and not just wrong lengths.
      content += Fields({"p" + std::to_string(i), std::string(c.lengths[i], 'a' + i % 26)});
      total += c.lengths[i];
    }
    TempDir dir;
    std::string exe = MakeBundle(dir, "prog");
    Write(dir / "X.app/Contents/Resources/AppParams.excludefromsigning", content);
    auto out = testing::CaptureInChild([&] {
      alarm(60);  // a stalled read ends the child instead of the test run
      ParamsContent p = ReadParams(*OpenParamsFile(ExeDir(exe)));
      size_t read = 0;
      bool right = true;
      for (size_t i = 0; i < p.pairs.size(); ++i) {
        read += p.pairs[i].value.size();
        // This stays true when no pair was read, so the pair count and byte total are checked with
        // it; the first case must give 3 pairs and 280000 bytes.
        right = right && p.pairs[i].value == std::string(c.lengths[i], 'a' + i % 26);
      }
      printf("pairs=%zu bytes=%zu right=%d\n", p.pairs.size(), read, right);
    });
    EXPECT_EQ(out.status, 0) << c.name;
    EXPECT_NE(out.out.find("pairs=" + std::to_string(c.lengths.size()) +
                           " bytes=" + std::to_string(total) + " right=1"),
              std::string::npos)
        << c.name << "\n"
        << out.out.substr(0, 2000);
  }
}

// Each field read once kept a string of its full limit: 5000 empty pairs
// held about 1 GB.
TEST(ParamsTest, MemoryFollowsTheFileNotTheFieldLimits) {
  std::string pm = Bytes(ParamsMarker());
  std::string content = pm + Fields({"5000"});
  for (int i = 0; i < 5000; ++i) content += Fields({"", ""});
  TempDir dir;
  std::string exe = MakeBundle(dir, "prog");
  Write(dir / "X.app/Contents/Resources/AppParams.excludefromsigning", content);
  auto out = testing::CaptureInChild([&] {
    struct rusage before;
    getrusage(RUSAGE_SELF, &before);
    ParamsContent p = ReadParams(*OpenParamsFile(ExeDir(exe)));
    struct rusage after;
    getrusage(RUSAGE_SELF, &after);
    // On Linux ru_maxrss is a peak in KiB that does not fall again, so the difference is what
    // reading added, here in MiB. Measuring in a child keeps the peaks of other tests out.
    printf("pairs=%zu grew=%ld\n", p.pairs.size(), (after.ru_maxrss - before.ru_maxrss) / 1024);
  });
  ASSERT_NE(out.out.find("pairs=5000 grew="), std::string::npos) << out.out.substr(0, 2000);
  // The ASSERT above has to come first: without "grew=" find returns npos, and npos + 5 wraps to
  // 4, so a number would be parsed from unrelated text.
  long grewMiB = std::stol(out.out.substr(out.out.find("grew=") + 5));
  EXPECT_LT(grewMiB, 64);
}

TEST(ParamsTest, PrefersAppParamsAndFallsBackToLocversion) {
  std::string pm = Bytes(ParamsMarker());
  TempDir dir;
  std::string exe = MakeBundle(dir, "prog");
  std::string res = dir / "X.app/Contents/Resources";
  Write(res + "/params.lproj/locversion.plist", pm + Fields({"1", "from", "locversion"}));
  // Each call opens the files anew in its own child, so the second call sees the file written in
  // between. By then both files exist, which makes that call a test of preference and not just of
  // presence.
  auto read = [&] {
    return testing::CaptureInChild([&] {
      ParamsContent p = ReadParams(*OpenParamsFile(ExeDir(exe)));
      printf("value=%s\n", p.pairs.at(0).value.c_str());
    });
  };
  EXPECT_NE(read().out.find("value=locversion"), std::string::npos);
  Write(res + "/AppParams.excludefromsigning", pm + Fields({"1", "from", "appparams"}));
  EXPECT_NE(read().out.find("value=appparams"), std::string::npos);
}

// The programs end with status 1 without their params.
TEST(ParamsTest, MissingFileOrMarkerEndsTheRun) {
  TempDir dir;
  std::string exe = MakeBundle(dir, "prog");
  auto none = testing::CaptureInChild([&] { EndProcess(OpenParamsFile(ExeDir(exe)) ? 0 : 1); });
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("[Extractor] *********************** Failed to extract wrapper params - "
                          "couldn't open params file\n"),
            std::string::npos);
  Write(dir / "X.app/Contents/Resources/AppParams.excludefromsigning", "no marker at all");
  auto noMarker = testing::CaptureInChild([&] { EndProcess(OpenParamsFile(ExeDir(exe)) ? 0 : 1); });
  EXPECT_EQ(noMarker.status, 1);
  EXPECT_NE(noMarker.out.find("Could not find marker: Params\n"), std::string::npos);
}

TEST(ReadStringTest, LimitsAndWarnings) {
  TempDir dir;
  std::string exact(1023, 's');
  Write(dir / "f", exact + std::string(1, '\0') + "next" + std::string(1, '\0') + "tail");
  FILE* f = fopen((dir / "f").c_str(), "rb");
  auto c = testing::CaptureInChild([&] {
    // The five reads share one position, so their order matters. The first stops at 1023
    // characters with the NUL still unread, and the second meets just that NUL and gives an empty
    // string. The fourth ends at the end of the file without a NUL, and the fifth finds nothing
    // left.
    std::string a = READSTRING(f, 1024);
    std::string b = READSTRING(f, 1024);
    std::string n = READSTRING(f, 1024);
    std::string t = READSTRING(f, 1024);
    std::string e = READSTRING(f, 1024);
    printf("a=%zu b=[%s] n=[%s] t=[%s] e=[%s]\n", a.size(), b.c_str(), n.c_str(), t.c_str(),
           e.c_str());
  });
  fclose(f);
  EXPECT_NE(c.out.find("***WARNING - STRING TOO LONG FOR ALLOC 1023>1024! (READSTRING) [" + exact +
                       "]\n"),
            std::string::npos);
  EXPECT_NE(c.out.find("a=1023 b=[] n=[next] t=[tail] e=[]"), std::string::npos) << c.out;
}

// These ten strings have no required Java version, so the address sits at index 9, while in
// kTwelve it is at 10. The file is closed before the checks, so the strings must not depend on it.
TEST(ReadStringTest, LauncherTailStrings) {
  TempDir dir;
  Write(dir / "t", Fields({"App", "1", "2", "3", "4", "key", "1", "perm_all", "-s", "http://u"}));
  FILE* f = fopen((dir / "t").c_str(), "rb");
  auto s = ReadLauncherTailStrings(f);
  fclose(f);
  EXPECT_EQ(s[0], "App");
  EXPECT_EQ(s[7], "perm_all");
  EXPECT_EQ(s[9], "http://u");
}

}  // namespace
}  // namespace qv
