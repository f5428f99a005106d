#include "launch/launch_file.h"
#include "launch/launch_properties.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/helpers.h"
#include "tests/common/capture.h"

namespace qv {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A folder of its own under TMPDIR, removed with the fixture.
class TempDir {
 public:
  // An empty TMPDIR counts as unset. mkdtemp replaces the X characters inside pattern itself, so
  // the buffer must be writable and pattern holds the real folder name afterwards.
  TempDir() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/launch_file_test.XXXXXX";
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    // remove_all deletes a symbolic link itself and not what it points to, so the links that tests
    // leave here, even one back to this folder, do no harm.
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  // Empty when the folder could not be made, which tells the destructor that there is nothing to
  // remove.
  std::string path_;
};

// Takes the size explicitly because building a string from the pointer alone would stop at the
// first NUL. The size leaves out the literal's own closing NUL.
std::string Bytes(const char* text, size_t size) {
  return std::string(text, size);
}

// A file that can't be opened gives the same empty string as an empty file, so a test that expects
// "" must prove by other means that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, closed and flushed at the end of the statement, so the bytes are on
// disk before the caller's next step. Earlier content is replaced.
void Spill(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads a launch file held in memory through a real FILE.
LaunchFile ReadBytes(const std::string& bytes) {
  // The const_cast is sound because mode "rb" never writes to the buffer. The FILE reads straight
  // from bytes, so it has to be closed before they go away.
  FILE* file = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
  // Some C libraries refuse a buffer of zero bytes; the caller then gets a default-built
  // LaunchFile.
  if (!file) return {};
  LaunchFile f = ReadLaunchFile(file);
  fclose(file);
  return f;
}

LastSuccessfulOptions ReadLsoBytes(const std::string& bytes) {
  FILE* file = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
  if (!file) return {};
  LastSuccessfulOptions lso = ReadLastSuccessfulOptions(file);
  fclose(file);
  return lso;
}

// Fields joined with their NULs, as a launch file holds them.
std::string Fields(std::initializer_list<std::string> fields) {
  std::string bytes;
  for (const std::string& f : fields) {
    bytes += f;
    // An empty field still takes one byte, so {"1", "", "C"} becomes the five bytes 1, NUL, NUL,
    // C, NUL and the later fields keep their places.
    bytes.push_back('\0');
  }
  return bytes;
}

// --- Property block ---------------------------------------------------------

TEST(PropertyBlockTest, StaticPropertyOnEmptyBlockAndItsFile) {
  TempDir dir;
  PropertyBlock block;
  AddStaticProperty(block, "app_dir", "/a/b");
  // Length leaves out the two NULs that close the block: 14 bytes of key, one NUL and 4 bytes of
  // value make 19, and the closing pair makes the 21 compared here.
  EXPECT_EQ(Bytes(block.Data(), block.Length() + 2), Bytes("qvstat_app_dir\0/a/b\0\0", 21));
  EXPECT_EQ(block.Length(), 19u);
  EXPECT_EQ(BlockLength(block.Data()), 19u);

  std::string path = dir.File("QVLaunchProperties-1-0");
  ASSERT_EQ(WriteLaunchProperties(CreateLaunchPropertiesFile(path), block), 0);
  // The closing NULs stay out of the file, which ends with the last byte of the last value.
  EXPECT_EQ(Slurp(path), Bytes("qvstat_app_dir\0/a/b", 19));
}

TEST(PropertyBlockTest, AppendOperations) {
  // kItem starts a new item after a NUL, while kToLast lengthens the item already at the end. The
  // order matters: "a", "b", then kToLast "cd" gives a, NUL, bcd.
  enum Op { kItem, kToLast };
  struct Case {
    const char* name;
    std::vector<std::pair<Op, std::string>> ops;
    std::string items;
  };
  const Case cases[] = {
      {"empty block", {}, ""},
      {"first item", {{kItem, "a"}}, "a"},
      {"second item after the NUL", {{kItem, "a"}, {kItem, "bc"}}, Bytes("a\0bc", 4)},
      {"extend the last item", {{kItem, "a"}, {kItem, "b"}, {kToLast, "cd"}}, Bytes("a\0bcd", 5)},
      {"extend an empty block", {{kToLast, "x"}}, "x"},
      {"empty item leaves it unchanged",
       {{kItem, "a"}, {kItem, ""}, {kItem, "b"}},
       Bytes("a\0b", 3)},
      {"empty extension leaves it unchanged", {{kItem, "a"}, {kToLast, ""}}, "a"},
      {"text is cut at a NUL", {{kItem, Bytes("ab\0cd", 5)}}, "ab"},
  };
  for (const Case& c : cases) {
    PropertyBlock block(64);
    for (const auto& [op, text] : c.ops) {
      if (op == kItem)
        AppendItem(block, text);
      else
        AppendToLastItem(block, text);
    }
    EXPECT_EQ(std::string(block.Items()), c.items) << c.name;
    // BlockLength finds the end by scanning the bytes, and Length is the block's own figure. They
    // must agree after each sequence, including those where an empty text was passed. An empty
    // item would put two NULs together, which is how the end of a block is marked.
    EXPECT_EQ(BlockLength(block.Data()), block.Length()) << c.name;
  }
}

TEST(PropertyBlockTest, PrefixesAndEmptyValues) {
  PropertyBlock block;
  AddDynamicProperty(block, "url_req", "q://x");
  // A property without a value is left out whole: its lone key would take
  // the next key as its value in every reader of the file.
  AddStaticProperty(block, "silent_parameter", "");
  AddStaticProperty(block, "app_name", "Demo");
  AddStaticProperty(block, "", "nameless");
  // The property without a value leaves no trace, but an empty name does not drop a property: its
  // key is then just the prefix.
  EXPECT_EQ(
      ParseLaunchProperties(block.Items()),
      (Pairs{{"qvdyna_url_req", "q://x"}, {"qvstat_app_name", "Demo"}, {"qvstat_", "nameless"}}));
}

TEST(PropertyBlockTest, GrowsPastItsCapacityWithoutLosingProperties) {
  PropertyBlock block(16);
  Pairs expected;
  for (int i = 0; i < 500; ++i) {
    // Lengths run from 1 to 7 and letters from a to z, so neighbouring values differ; i = 8 gives
    // "ii". A value lost or moved while the block grows would therefore show.
    std::string value(i % 7 + 1, static_cast<char>('a' + i % 26));
    AddStaticProperty(block, "p" + std::to_string(i), value);
    expected.emplace_back("qvstat_p" + std::to_string(i), value);
  }
  EXPECT_GT(block.Capacity(), 16u);
  EXPECT_EQ(ParseLaunchProperties(block.Items()), expected);
  // Growing must carry the end mark along too: both closing NULs have to follow the last value in
  // the new storage.
  EXPECT_EQ(block.Data()[block.Length()], '\0');
  EXPECT_EQ(block.Data()[block.Length() + 1], '\0');
  EXPECT_EQ(BlockLength(block.Data()), block.Length());
}

TEST(PropertyBlockTest, CopyWithRoomIsIndependent) {
  PropertyBlock block(64);
  AddStaticProperty(block, "a", "1");
  PropertyBlock copy = block.CopyWithRoom(PropertyBlock::kLaunchRoom);
  // The room asked for comes on top of what is in use. Here "qvstat_a", a NUL and "1" take 10
  // bytes, the closing NULs take 2, and kLaunchRoom is added to those 12.
  EXPECT_EQ(copy.Capacity(), block.Length() + 2 + PropertyBlock::kLaunchRoom);
  AddStaticProperty(copy, "b", "2");
  EXPECT_EQ(ParseLaunchProperties(block.Items()), (Pairs{{"qvstat_a", "1"}}));
  EXPECT_EQ(ParseLaunchProperties(copy.Items()), (Pairs{{"qvstat_a", "1"}, {"qvstat_b", "2"}}));

  PropertyBlock empty;
  EXPECT_EQ(empty.CopyWithRoom(10).Length(), 0u);
}

// --- Launch-properties file -------------------------------------------------

TEST(LaunchPropertiesFileTest, OnlyANewFileIsCreated) {
  TempDir dir;
  std::string existing = dir.File("QVLaunchProperties-1-0");
  Spill(existing, "old");
  EXPECT_EQ(CreateLaunchPropertiesFile(existing), nullptr);
  EXPECT_EQ(Slurp(existing), "old");

  // A name planted as a link is not written through.
  std::string victim = dir.File("victim");
  Spill(victim, "keep");
  std::string link = dir.File("QVLaunchProperties-2-0");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_EQ(CreateLaunchPropertiesFile(link), nullptr);
  EXPECT_EQ(Slurp(victim), "keep");

  // Missing parent folders are not created; the call fails with a null file, which the writer in
  // turn reports as -1.
  EXPECT_EQ(CreateLaunchPropertiesFile(dir.File("missing/QVLaunchProperties-3-0")), nullptr);
  EXPECT_EQ(WriteLaunchProperties(nullptr, PropertyBlock()), -1);

  std::string fresh = dir.File("QVLaunchProperties-4-0");
  // The returned 0 matters here, because reading back "" would also be the result if no file had
  // been made.
  ASSERT_EQ(WriteLaunchProperties(CreateLaunchPropertiesFile(fresh), PropertyBlock()), 0);
  EXPECT_EQ(Slurp(fresh), "");
}

TEST(LaunchPropertiesFileTest, WriteFailureIsReported) {
  PropertyBlock block;
  AddStaticProperty(block, "a", "1");
  // On Linux, writes to /dev/full fail for lack of space. So few bytes usually sit in the stdio
  // buffer first, so the error may appear only when the file is flushed or closed, and the writer
  // must notice it there too.
  UniqueFile full(fopen("/dev/full", "wb"));
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(WriteLaunchProperties(std::move(full), block), -1);
}

// Sets a file's modification time `seconds` back, as a run of long ago
// would have left it (a link itself, not its target).
void Age(const std::string& path, int seconds = 3600) {
  timespec old[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
  // A failed ASSERT in a helper leaves only the helper, so the calling test carries on after the
  // failure is recorded.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool Exists(const std::string& path) {
  // lstat looks at the name itself, so a link counts as existing even if its target is gone.
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// RemoveUnusedLaunchProperties run in a child, which has locks of its own
// as another run would: how many it removed, and its log.
std::pair<int, std::string> RemoveInAnotherRun(const std::string& folder) {
  // The count travels as the child's exit status, which has room for only 8 bits. That is enough
  // for the one or zero files expected here.
  auto c = testing::CaptureInChild([&] { _exit(RemoveUnusedLaunchProperties(folder)); });
  return {c.status, c.out};
}

TEST(LaunchPropertiesFileTest, OnlyUnusedOldFilesAreRemoved) {
  TempDir dir;
  std::string folder = dir.File("");
  // File("") ends in a slash. It is taken off so that the folder name matches the one in the
  // expected log line.
  folder.pop_back();
  PropertyBlock block;
  AddStaticProperty(block, "a", "1");

  // Another run, still going, holds its file.
  std::string held = dir.File("QVLaunchProperties-held");
  // ready carries one byte from the child once its file is written. release never carries data:
  // the child waits on it until the parent closes the writing end.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  // The fork comes before the file is made, so that the file belongs to the child's run and not to
  // this one.
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    // If the child kept its own copy of the writing end, its read below would never see the end of
    // the pipe and it would wait for ever.
    close(release[1]);
    int ok = WriteLaunchProperties(CreateLaunchPropertiesFile(held), block) == 0;
    char c = ok ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    // Blocks until the parent closes release[1], when read returns 0. Until then the child stays
    // alive and its file stays in use.
    while (read(release[0], &c, 1) > 0) {
    }
    // Leaving the block instead would run the rest of the test in the child as well, and its
    // TempDir would delete the folder under the parent.
    _exit(0);
  }
  // With this end closed here, a child that dies early makes the read below return 0, so the test
  // fails instead of hanging.
  close(ready[1]);
  close(release[0]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  // The file is aged only after the child's answer, because writing it would set a new
  // modification time. Being old, it can be spared only because its run is alive.
  Age(held);

  // This process's own file, closed after writing as a launch leaves it.
  std::string own = dir.File("QVLaunchProperties-own");
  ASSERT_EQ(WriteLaunchProperties(CreateLaunchPropertiesFile(own), block), 0);
  Age(own);

  // The only entry that meets each condition: a regular file with the right prefix, old, and held
  // by no run.
  std::string old = dir.File("QVLaunchProperties-old");
  Spill(old, "old");
  Age(old);
  // No run holds this one either; its recent modification time alone protects it.
  std::string fresh = dir.File("QVLaunchProperties-fresh");
  Spill(fresh, "fresh");
  // Neither a link with the name nor what it leads to is removed.
  std::string target = dir.File("victim");
  Spill(target, "keep");
  Age(target);
  std::string link = dir.File("QVLaunchProperties-link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  Age(link);
  std::string subfolder = dir.File("QVLaunchProperties-folder");
  ASSERT_EQ(mkdir(subfolder.c_str(), 0755), 0);
  Age(subfolder);
  // Old and unused, but its name lacks the prefix.
  std::string other = dir.File("QVOther-old");
  Spill(other, "other");
  Age(other);

  auto [removed, log] = RemoveInAnotherRun(folder);
  EXPECT_EQ(removed, 1);
  EXPECT_NE(log.find("[Extractor] Removed 1 unused launch properties files from " + folder + "\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(Exists(old));
  for (const std::string& kept : {held, own, fresh, target, link, subfolder, other}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
  EXPECT_EQ(Slurp(target), "keep");

  // Once its run has ended, the held file is unused.
  close(release[1]);
  int status = 0;
  // The wait is needed before the next clean-up: closing the pipe only tells the child to end, and
  // the file counts as used until it has.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(ready[0]);
  // One again, not two: this process still runs, so its own file stays, and fresh is not yet old.
  EXPECT_EQ(RemoveInAnotherRun(folder).first, 1);
  EXPECT_FALSE(Exists(held));
  EXPECT_TRUE(Exists(own));

  // A folder given as a link is not looked into.
  std::string linkedFolder = dir.File("linked");
  ASSERT_EQ(symlink(folder.c_str(), linkedFolder.c_str()), 0);
  // Once aged, fresh would be removed if the folder were searched, so the 0 below can come only
  // from refusing the link.
  Age(fresh);
  EXPECT_EQ(RemoveInAnotherRun(linkedFolder).first, 0);
  EXPECT_TRUE(Exists(fresh));
}

TEST(LaunchPropertiesFileTest, Parse) {
  EXPECT_EQ(ParseLaunchProperties(""), Pairs{});
  EXPECT_EQ(ParseLaunchProperties(Bytes("k\0v\0k2\0v2", 9)), (Pairs{{"k", "v"}, {"k2", "v2"}}));
  // With an odd number of items the last one is a key with an empty value.
  EXPECT_EQ(ParseLaunchProperties(Bytes("k\0v\0lone", 8)), (Pairs{{"k", "v"}, {"lone", ""}}));
}

// --- Launch file ------------------------------------------------------------

// Every field of a version 6 file; the version itself is put in front.
std::string FullLaunchFile(const std::string& version) {
  // The fields stay the same whatever version is passed, so for a low version the later ones are
  // surplus bytes that the reader has to leave alone. Each list is preceded by its count, as in
  // "2" before the two jars.
  return Fields({version,
                 "com.example.Main",
                 "com.example.Update",
                 "DemoApp",
                 "demo.icns",
                 "1",
                 "512",
                 "64",
                 "2",
                 "lib/a.jar",
                 "lib/b.jar",
                 "1",
                 "--extra",
                 "com.example.Compat",
                 "com.example.Post",
                 "com.example.Pre",
                 "2",
                 "-Dp=1",
                 "-Dq=2",
                 "1"});
}

TEST(LaunchFileTest, CommonFieldsInFileOrder) {
  LaunchFile f = ReadBytes(FullLaunchFile("1"));
  EXPECT_EQ(f.version, 1);
  EXPECT_EQ(f.mainClass, "com.example.Main");
  EXPECT_EQ(f.classOnUpdate, "com.example.Update");
  EXPECT_EQ(f.appName, "DemoApp");
  EXPECT_EQ(f.osIcns, "demo.icns");
  EXPECT_TRUE(f.urlRequired);
  EXPECT_EQ(f.jvmMemOld, 512);
  EXPECT_EQ(f.jvmStackOld, 64);
  EXPECT_EQ(f.classpathCount, 2);
  EXPECT_EQ(f.classpath, (std::vector<std::string>{"lib/a.jar", "lib/b.jar"}));
  EXPECT_EQ(f.extraArgsCount, 1);
  EXPECT_EQ(f.extraArgs, (std::vector<std::string>{"--extra"}));
}

TEST(LaunchFileTest, LaterFieldsOnlyFromTheirVersion) {
  struct Case {
    const char* version;
    bool compat, installers, jvmOptions, mustFork;
  };
  // Each later field has a first version: 3 for the compatibility class, 4 for the two installer
  // classes, 5 for the JVM options and 6 for the fork flag. A higher version reads like 6 and a
  // negative one like 1.
  const Case cases[] = {
      {"1", false, false, false, false}, {"2", false, false, false, false},
      {"3", true, false, false, false},  {"4", true, true, false, false},
      {"5", true, true, true, false},    {"6", true, true, true, true},
      {"7", true, true, true, true},     {"-1", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    LaunchFile f = ReadBytes(FullLaunchFile(c.version));
    // nullopt means that the version has no such field, which differs from a field that is present
    // but empty.
    EXPECT_EQ(f.jreCompatibilityClass,
              c.compat ? std::optional<std::string>("com.example.Compat") : std::nullopt);
    EXPECT_EQ(f.postInstallClass,
              c.installers ? std::optional<std::string>("com.example.Post") : std::nullopt);
    EXPECT_EQ(f.preUninstallClass,
              c.installers ? std::optional<std::string>("com.example.Pre") : std::nullopt);
    EXPECT_EQ(f.appJvmOptionCount, c.jvmOptions ? 2 : 0);
    const std::vector<std::string> options = {"-Dp=1", "-Dq=2"};
    EXPECT_EQ(f.appJvmOptions, c.jvmOptions ? options : std::vector<std::string>());
    EXPECT_EQ(f.mustFork, c.mustFork ? std::optional<bool>(true) : std::nullopt);
  }
}

TEST(LaunchFileTest, NumbersAndBooleans) {
  struct Case {
    const char* text;
    long number;
    bool flag;
  };
  // A number is read from the leading digits, after blanks and a sign, and is 0 if there are none.
  // The flag is true just where that number is 1, so "1.5" is true while "2" and the word "true"
  // are false.
  const Case cases[] = {
      {"1", 1, true},    {"01", 1, true},      {"2", 2, false},  {"0", 0, false},
      {"", 0, false},    {"true", 0, false},   {" 7", 7, false}, {"+5", 5, false},
      {"-3", -3, false}, {"12abc", 12, false}, {"1.5", 1, true},
  };
  for (const Case& c : cases) {
    // The text is both the memory option (a number) and URL Required.
    LaunchFile f = ReadBytes(Fields({"1", "C", "", "", "", c.text, c.text}));
    EXPECT_EQ(f.jvmMemOld, c.number) << c.text;
    EXPECT_EQ(f.urlRequired, c.flag) << c.text;
  }
}

TEST(LaunchFileTest, TruncatedAndDamagedFiles) {
  LaunchFile empty = ReadBytes("");
  EXPECT_EQ(empty.version, 0);
  EXPECT_EQ(empty.mainClass, "");
  EXPECT_TRUE(empty.classpath.empty());

  // Counts missing: no class path entries, no extra arguments.
  LaunchFile shortFile = ReadBytes(Fields({"5", "com.example.Main", "", "App"}));
  EXPECT_EQ(shortFile.mainClass, "com.example.Main");
  EXPECT_EQ(shortFile.appName, "App");
  EXPECT_EQ(shortFile.classpathCount, 0);
  EXPECT_TRUE(shortFile.classpath.empty());
  EXPECT_TRUE(shortFile.extraArgs.empty());
  // Version 5 includes this field, so running out of bytes gives an empty text and not nullopt.
  EXPECT_EQ(shortFile.jreCompatibilityClass, "");
  EXPECT_TRUE(shortFile.appJvmOptions.empty());

  // A count beyond what the file holds gives what it holds, at once.
  LaunchFile huge =
      ReadBytes(Fields({"1", "C", "", "", "", "0", "0", "0", "999999999999", "a.jar"}));
  // The count is kept as written even though one entry was found, and this one needs more than 32
  // bits.
  EXPECT_EQ(huge.classpathCount, 999999999999);
  EXPECT_EQ(huge.classpath, (std::vector<std::string>{"a.jar"}));

  // An empty entry the file holds is an entry.
  LaunchFile gaps =
      ReadBytes(Fields({"1", "C", "", "", "", "0", "0", "0", "2", "", "b.jar", "-4"}));
  // Only the end of the file cuts a list short; an empty text does not. Reading both entries is
  // also what puts "-4" in the place of the next count, where a negative number means no entries.
  EXPECT_EQ(gaps.classpath, (std::vector<std::string>{"", "b.jar"}));
  EXPECT_EQ(gaps.extraArgsCount, -4);
  EXPECT_TRUE(gaps.extraArgs.empty());
}

TEST(LaunchFileTest, OverLongFieldsAreCutAndTheNextFieldKeepsItsPlace) {
  struct Case {
    size_t classLength;
    size_t expected;
  };
  // A text keeps at most 1023 bytes. For 1024 and 3000 the rest must be skipped up to the NUL, or
  // it would be taken for the update class expected next.
  const Case cases[] = {{1022, 1022}, {1023, 1023}, {1024, 1023}, {3000, 1023}};
  for (const Case& c : cases) {
    std::string longClass(c.classLength, 'x');
    LaunchFile f = ReadBytes(Fields({"1", longClass, "Up", "App"}));
    EXPECT_EQ(f.mainClass, std::string(c.expected, 'x')) << c.classLength;
    EXPECT_EQ(f.classOnUpdate, "Up") << c.classLength;
    EXPECT_EQ(f.appName, "App") << c.classLength;
  }
  // Number fields are cut at 39 bytes.
  std::string longNumber = std::string(39, '0') + "7";
  LaunchFile n = ReadBytes(Fields({"1", "C", "", "", "", "0", longNumber, "64"}));
  EXPECT_EQ(n.jvmMemOld, 0);
  EXPECT_EQ(n.jvmStackOld, 64);
}

// Entries past the cap are dropped but still read, so the fields after a
// long list keep their places.
TEST(LaunchFileTest, LongListsAreCappedAndLaterFieldsKeepTheirPlaces) {
  std::vector<std::string> fields = {"5", "Main", "", "App", "", "0", "0", "0", "1500"};
  for (int i = 0; i < 1500; ++i) fields.push_back("lib/" + std::to_string(i) + ".jar");
  fields.push_back("2");
  fields.push_back("first");
  fields.push_back("second");
  // "1200" is the count for the JVM options that follow, so this list passes the cap as well.
  for (const char* f : {"Compat", "Post", "Pre", "1200"}) fields.push_back(f);
  for (int i = 0; i < 1200; ++i) fields.push_back("-Dn=" + std::to_string(i));
  std::string bytes;
  // The NUL is added as a string of length one, since appending the literal "\0" would add
  // nothing.
  for (const std::string& f : fields) bytes += f + std::string(1, '\0');
  LaunchFile f = ReadBytes(bytes);
  EXPECT_EQ(f.classpathCount, 1500);
  ASSERT_EQ(f.classpath.size(), static_cast<size_t>(kMaxListEntries));
  // The first entries are the ones kept: with a cap of 1000, numbers 0 to 999 stay and 1000 to
  // 1499 are dropped.
  EXPECT_EQ(f.classpath.back(), "lib/999.jar");
  EXPECT_EQ(f.extraArgs, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(f.jreCompatibilityClass, "Compat");
  EXPECT_EQ(f.appJvmOptionCount, 1200);
  EXPECT_EQ(f.appJvmOptions.size(), static_cast<size_t>(kMaxListEntries));
}

TEST(LaunchFileTest, FileOnDiskAndPaths) {
  TempDir dir;
  // A missing file gives nullopt, unlike an empty one, which reads as a LaunchFile with empty
  // fields.
  EXPECT_FALSE(ReadLaunchFile(dir.File("none")).has_value());
  Spill(dir.File("QuveltaLaunch"), FullLaunchFile("6"));
  std::optional<LaunchFile> f = ReadLaunchFile(dir.File("QuveltaLaunch"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->mustFork, true);

  EXPECT_EQ(LaunchFilePath("/m", "Quvelta-App-3-complete"),
            "/m/Quvelta-App-3-complete/QuveltaLaunch");
  EXPECT_EQ(LsoFilePath("/m", "Quvelta-Mac64JRE-100-complete"),
            "/m/QVApps/JRE-LastSuccessfulOptions-Quvelta-Mac64JRE-100-complete");
}

TEST(LaunchFileTest, WriterRoundTrip) {
  LaunchFile f;
  f.version = 6;
  f.mainClass = std::string(1023, 'm');
  f.appName = "App";
  f.urlRequired = true;
  f.jvmMemOld = 256;
  // The count members are left unset, because the encoder writes the size of each list as its
  // count.
  f.classpath = {"a.jar", "b.jar"};
  f.extraArgs = {"-v"};
  f.jreCompatibilityClass = "Compat";
  f.appJvmOptions = {"-Dx=1"};
  f.mustFork = false;
  std::string error;
  std::optional<std::string> bytes = EncodeLaunchFile(f, error);
  ASSERT_TRUE(bytes) << error;
  LaunchFile back = ReadBytes(*bytes);
  EXPECT_EQ(back.mainClass, f.mainClass);
  EXPECT_EQ(back.appName, "App");
  EXPECT_TRUE(back.urlRequired);
  EXPECT_EQ(back.jvmMemOld, 256);
  EXPECT_EQ(back.classpath, f.classpath);
  EXPECT_EQ(back.extraArgs, f.extraArgs);
  EXPECT_EQ(back.jreCompatibilityClass, "Compat");
  // It was never set, but version 6 has a fixed place for it, so an empty field is written and
  // comes back as "" and not as nullopt.
  EXPECT_EQ(back.postInstallClass, "");
  EXPECT_EQ(back.appJvmOptions, f.appJvmOptions);
  EXPECT_EQ(back.mustFork, false);

  // The bytes of a small version 2 file, field by field.
  LaunchFile v2;
  v2.version = 2;
  v2.mainClass = "M";
  v2.classpath = {"c.jar"};
  ASSERT_TRUE(EncodeLaunchFile(v2, error));
  // The two counts come from the lists, 1 before "c.jar" and 0 for the extra arguments. Nothing
  // follows, since the later fields start with version 3.
  EXPECT_EQ(*EncodeLaunchFile(v2, error),
            Fields({"2", "M", "", "", "", "0", "0", "0", "1", "c.jar", "0"}));

  TempDir dir;
  ASSERT_EQ(WriteLaunchFile(dir.File("QuveltaLaunch"), f, error), 0) << error;
  EXPECT_EQ(Slurp(dir.File("QuveltaLaunch")), *bytes);
  // The writer does not create missing folders, and it reports failure as 1.
  EXPECT_EQ(WriteLaunchFile(dir.File("no/such/QuveltaLaunch"), f, error), 1);
}

TEST(LaunchFileTest, WriterRefusesWhatCannotBeReadBack) {
  struct Case {
    const char* name;
    void (*change)(LaunchFile&);
  };
  // Each case would lose data without an error if it were written: 1024 bytes would come back as
  // 1023, a NUL would split one text into two fields and shift the rest, and a field newer than
  // the version would not be read.
  const Case cases[] = {
      {"text over 1023 bytes", [](LaunchFile& f) { f.mainClass = std::string(1024, 'm'); }},
      {"NUL inside a text", [](LaunchFile& f) { f.classpath = {Bytes("a\0b", 3)}; }},
      {"compatibility class before version 3",
       [](LaunchFile& f) {
         f.version = 2;
         f.jreCompatibilityClass = "C";
       }},
      {"JVM options before version 5",
       [](LaunchFile& f) {
         f.version = 4;
         f.appJvmOptions = {"-Dx"};
       }},
      {"must fork before version 6",
       [](LaunchFile& f) {
         f.version = 5;
         f.mustFork = true;
       }},
  };
  for (const Case& c : cases) {
    LaunchFile f;
    f.version = 6;
    // Starts from a version 6 file and makes one kind of change, so the refusal can be traced to
    // it.
    c.change(f);
    std::string error;
    EXPECT_FALSE(EncodeLaunchFile(f, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

// --- LSO file ---------------------------------------------------------------

TEST(LsoFileTest, Reading) {
  LastSuccessfulOptions lso = ReadLsoBytes(Bytes("2\0-Xmx512m\0-Dx=y\0", 17));
  EXPECT_EQ(lso.count, 2);
  EXPECT_EQ(lso.options, (std::vector<std::string>{"-Xmx512m", "-Dx=y"}));

  // The count rules: with 0, the text after it is not taken as an option.
  EXPECT_EQ(ReadLsoBytes(Fields({"0", "-Xmx1m"})).options, std::vector<std::string>{});
  EXPECT_EQ(ReadLsoBytes("").count, 0);
  LastSuccessfulOptions shortFile = ReadLsoBytes(Fields({"3", "-Xmx1m"}));
  // As in the launch file, the stored count stays 3 although only one option was there.
  EXPECT_EQ(shortFile.count, 3);
  EXPECT_EQ(shortFile.options, (std::vector<std::string>{"-Xmx1m"}));
}

// `count` copies of the field `text`, each with its NUL.
std::string Repeated(const std::string& text, int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += text + std::string(1, '\0');
  return bytes;
}

// A count of 999999999 over 20 MiB of NUL bytes once gave 20971520
// entries and about 1 GB, each then added and logged.
TEST(LsoFileTest, ListsStopAtTheCap) {
  struct Case {
    const char* name;
    std::string bytes;
    long count;
    size_t kept;
  } cases[] = {
      {"huge count over empty fields", "999999999" + std::string(1 + (2 << 20), '\0'), 999999999,
       kMaxListEntries},
      {"one past the cap", Fields({"1001"}) + Repeated("-Xo", 1001), 1001, kMaxListEntries},
      {"exactly the cap", Fields({"1000"}) + std::string(1000, '\0'), 1000, kMaxListEntries},
  };
  // In the first case one NUL ends the count and the other 2097152 are empty fields, so only the
  // cap stops the list. The last case shows that 1000 empty entries are all kept.
  for (const Case& c : cases) {
    LastSuccessfulOptions lso = ReadLsoBytes(c.bytes);
    EXPECT_EQ(lso.count, c.count) << c.name;
    EXPECT_EQ(lso.options.size(), c.kept) << c.name;
  }
}

TEST(LsoFileTest, WriterRoundTrip) {
  TempDir dir;
  std::vector<std::string> options = {"-Xmx512m", "-Dx=y"};
  std::string error;
  ASSERT_EQ(WriteLastSuccessfulOptions(dir.File("lso"), options, error), 0) << error;
  EXPECT_EQ(Slurp(dir.File("lso")), Bytes("2\0-Xmx512m\0-Dx=y\0", 17));
  std::vector<std::string> bad = {std::string(1024, 'o')};
  // This option is one byte longer than a field can hold, so the writer refuses it rather than cut
  // it.
  EXPECT_EQ(WriteLastSuccessfulOptions(dir.File("bad"), bad, error), 1);
  // The writer refuses 1001 options, since the reader would drop the last one. With one removed
  // the list is exactly at the cap and is accepted.
  std::vector<std::string> tooMany(kMaxListEntries + 1, "-Xo");
  EXPECT_EQ(WriteLastSuccessfulOptions(dir.File("many"), tooMany, error), 1);
  tooMany.pop_back();
  EXPECT_EQ(WriteLastSuccessfulOptions(dir.File("many"), tooMany, error), 0) << error;
}

}  // namespace
}  // namespace qv
