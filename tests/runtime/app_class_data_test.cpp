// Application class data without a JVM: which options a start gets, and
// what becomes of the class list a JVM would have recorded and the archive
// its dump would have written: made, used, stale, damaged, left over or
// turned off. The real JVM's side is in tests/wrapper/class_data_e2e_test.cpp
// and tests/wrapper/class_data_options_e2e_test.cpp.
#include "runtime/app_class_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/common/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

void Write(const std::string& path, const std::string& bytes) {
  fs::remove(path);
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// What the JVM's dump writes: the static archive's magic, then its
// regions (`size` bytes in all).
std::string ArchiveBytes(size_t size = 1 << 20) {
  std::string bytes = "\xa2\xab\x0b\xf0";
  for (size_t i = bytes.size(); i < size; ++i) bytes += static_cast<char>(i * 7);
  return bytes;
}

class AppClassDataTest : public ::testing::Test {
 protected:
  void SetUp() override { Populate(dir_ / "master"); }
  // A master folder at `master` with a runtime and an application.
  void Populate(const std::string& master) {
    master_ = master;
    runtime_ = master_ + "/Quvelta-Mac64JRE-17-complete";
    app_ = master_ + "/Quvelta-App-1-complete";
    fs::create_directories(runtime_ + "/lib/server");
    fs::create_directories(app_ + "/lib");
    Write(runtime_ + "/release", "IMPLEMENTOR=\"Debian\"\nJAVA_VERSION=\"17.0.15\"\n");
    Write(runtime_ + "/lib/modules", "the runtime's classes");
    Write(app_ + "/app.jar", "jar");
    Write(app_ + "/lib/dep.jar", "jar");
    SetAppClassDataWanted(true);
  }
  void TearDown() override { FinishAppClassData(); }

  AppClassDataStart Start(std::optional<bool> wanted = true) const {
    return {master_, runtime_, {app_ + "/app.jar", app_ + "/lib/dep.jar"}, {"-Xmx64m"}, wanted, ""};
  }
  std::string Folder() const { return master_ + "/QVClassData"; }
  Strings Archives() const {
    Strings names;
    if (!fs::is_directory(Folder())) return names;
    for (const auto& e : fs::directory_iterator(Folder())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The three starts that give an archive: the first records what it
  // loads (the JVM writing `list`), the next has the archive dumped (this
  // runtime has no `java`: the test writes what the dump would), and the
  // one after finishes it. The key, or "" when a start got other options.
  std::string MakeArchive(const std::string& bytes = ArchiveBytes(),
                          const std::function<AppClassDataStart()>& start = {}) {
    auto startOf = [&] { return start ? start() : Start(); };
    Strings options = AppClassDataOptions(startOf());
    EXPECT_EQ(options.size(), 2u);
    const std::string flag = "-XX:DumpLoadedClassList=";
    if (options.empty() || !StartsWith(options[0], flag)) return "";
    std::string list = options[0].substr(flag.size());
    EXPECT_EQ(fs::path(list).parent_path(), Folder()) << "outside the version folders";
    EXPECT_EQ(options[1], "-Xlog:cds*=off");
    Write(list, "java/lang/Object\njava/util/ArrayList\n");
    FinishAppClassData();
    EXPECT_FALSE(fs::exists(list));
    std::string key = fs::path(list).filename().string().substr(0, 16);
    EXPECT_EQ(AppClassDataOptions(startOf()), Strings{}) << "the start that has it dumped";
    EXPECT_TRUE(fs::exists(Folder() + "/" + key + ".classlist"));
    Dumped(key, bytes);
    return key;
  }
  // What a dump of `key` that ran and ended leaves: its output, and the
  // mark on the key's lock file that says a dump ran.
  void Dumped(const std::string& key, const std::string& bytes) const {
    Write(Folder() + "/" + key + ".jsa.tmp", bytes);
    Write(Folder() + "/" + key + ".lock", "1");
  }
  std::string Used() const {
    Strings options = AppClassDataOptions(Start());
    const std::string flag = "-XX:SharedArchiveFile=";
    if (options.size() != 2 || !StartsWith(options[0], flag)) return "";
    return options[0].substr(flag.size());
  }

  testing::TempDir dir_;
  std::string master_, runtime_, app_;
};

TEST_F(AppClassDataTest, FirstStartRecordsTheNextHasItMadeLaterStartsUseIt) {
  std::string key = MakeArchive();
  ASSERT_FALSE(key.empty());
  std::string archive = Used();
  Strings archives = Archives();
  ASSERT_EQ(archives.size(), 2u) << "the archive and the key's lock";
  EXPECT_EQ(archives[0].substr(0, 17), key + "-");
  EXPECT_EQ(archive, Folder() + "/" + archives[0]) << "finished by the start that sees it";
  EXPECT_EQ(archives[1], key + ".lock");
  EXPECT_EQ(Used(), archive) << "every later start";

  // Another runtime version, or another application version (its class
  // path lies in its own version folder), has an archive of its own.
  AppClassDataStart other = Start();
  other.runtimeFolder = master_ + "/Quvelta-Mac64JRE-18-complete";
  fs::create_directories(other.runtimeFolder);
  fs::copy_file(runtime_ + "/release", other.runtimeFolder + "/release");
  EXPECT_TRUE(StartsWith(AppClassDataOptions(other)[0], "-XX:DumpLoadedClassList="));
  FinishAppClassData();
  other = Start();
  fs::create_directories(master_ + "/Quvelta-App-2-complete");
  Write(master_ + "/Quvelta-App-2-complete/app.jar", "jar");
  other.classPath = {master_ + "/Quvelta-App-2-complete/app.jar"};
  EXPECT_TRUE(StartsWith(AppClassDataOptions(other)[0], "-XX:DumpLoadedClassList="));
  FinishAppClassData();
  Strings after = Archives();
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [](const std::string& n) { return n.ends_with(".jsa"); }),
            1)
      << "nothing dumped without a JVM's list";
}

TEST_F(AppClassDataTest, StaleDamagedAndHalfWrittenArchivesAreNeverUsed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& archive)> spoil;
  } cases[] = {
      {"a jar replaced after it", [&](const std::string&) { Write(app_ + "/lib/dep.jar", "new"); }},
      {"the runtime's classes replaced after it",
       [&](const std::string&) { Write(runtime_ + "/lib/modules", "other classes"); }},
      {"a byte changed",
       [](const std::string& archive) {
         std::string bytes = ArchiveBytes();
         bytes[bytes.size() / 2] ^= 1;
         fs::permissions(archive, fs::perms::owner_write, fs::perm_options::add);
         std::fstream(archive, std::ios::in | std::ios::out | std::ios::binary)
             .seekp(static_cast<std::streamoff>(bytes.size() / 2))
             .put(bytes[bytes.size() / 2]);
       }},
      {"cut short",
       [](const std::string& archive) { fs::resize_file(archive, ArchiveBytes().size() - 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    MakeArchive();
    std::string archive = Used();
    ASSERT_FALSE(archive.empty());
    // Times in nanoseconds: a change in the same second still counts.
    c.spoil(archive);
    Strings options = AppClassDataOptions(Start());
    ASSERT_FALSE(options.empty());
    EXPECT_TRUE(StartsWith(options[0], "-XX:DumpLoadedClassList=")) << "recorded again";
    EXPECT_FALSE(fs::exists(archive)) << "removed";
    FinishAppClassData();
  }

  // What a dump left that is not an archive (one that failed, or was
  // killed before it wrote its header) gets no final name, and the next
  // start records again. A dump that left nothing (a JVM whose dump fails
  // removes its output) counts the same: its list is not dumped again.
  for (const std::optional<std::string>& bytes :
       {std::optional<std::string>("not an archive"), std::optional(ArchiveBytes(4096)),
        std::optional<std::string>()}) {
    fs::remove_all(Folder());
    std::string key = MakeArchive(bytes.value_or(""));
    if (!bytes) fs::remove(Folder() + "/" + key + ".jsa.tmp");
    Strings options = AppClassDataOptions(Start());
    ASSERT_FALSE(options.empty());
    EXPECT_TRUE(StartsWith(options[0], "-XX:DumpLoadedClassList=")) << options[0];
    FinishAppClassData();
    EXPECT_EQ(Archives(), (Strings{key + ".classlist", key + ".lock"}));
  }
}

TEST_F(AppClassDataTest, AListIsTakenOnceItsStartHasEndedWhateverEndedIt) {
  // A start killed while its JVM wrote a line: the list of pid
  // 2147483646 (beyond the system's limit: gone) is cut to its whole lines.
  Strings options = AppClassDataOptions(Start());
  ASSERT_EQ(options.size(), 2u);
  std::string list = options[0].substr(options[0].find('=') + 1);
  std::string key = fs::path(list).filename().string().substr(0, 16);
  FinishAppClassData();
  fs::remove(Folder() + "/" + key + ".classlist");
  std::string killed = Folder() + "/" + key + ".classlist.tmp-2147483646";
  Write(killed, "java/lang/Object\njava/util/Arr");
  EXPECT_EQ(AppClassDataOptions(Start()), Strings{}) << "it is dumped";
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_EQ(ReadFileText(Folder() + "/" + key + ".classlist"), "java/lang/Object\n");

  // One whose start still runs (pid 1) is left to it: nothing is recorded
  // twice, nothing dumped from half a start.
  fs::remove(Folder() + "/" + key + ".classlist");
  std::string running = Folder() + "/" + key + ".classlist.tmp-1";
  Write(running, "java/lang/Object\n");
  EXPECT_EQ(AppClassDataOptions(Start()), Strings{});
  EXPECT_TRUE(fs::exists(running));
  EXPECT_FALSE(fs::exists(Folder() + "/" + key + ".classlist"));
}

TEST_F(AppClassDataTest, LeftoversOfEndedStartsAreRemoved) {
  fs::create_directories(Folder());
  // pid 1 lives; a pid beyond the system's limit does not.
  const std::string dead = "0123456789abcdef.jsa.tmp-2147483646";
  const std::string living = "0123456789abcdef.jsa.tmp-1";
  Write(Folder() + "/" + dead, "half");
  Write(Folder() + "/" + living, "half");
  MakeArchive();
  Strings archives = Archives();
  EXPECT_EQ(std::count(archives.begin(), archives.end(), dead), 0);
  EXPECT_EQ(std::count(archives.begin(), archives.end(), living), 1);
}

TEST_F(AppClassDataTest, TurnedOffByTheWrapperAlsoForTheLauncher) {
  MakeArchive();
  EXPECT_EQ(AppClassDataOptions(Start(false)), Strings{});
  EXPECT_EQ(Archives(), Strings{"off"}) << "the archives go, the setting is recorded";
  // The launcher reads no dynamic properties: it follows the record.
  EXPECT_EQ(AppClassDataOptions(Start(std::nullopt)), Strings{});
  // The wrapper turning it on again clears the record, and the launcher's
  // starts have the archive made and use it.
  Strings options = AppClassDataOptions(Start(true));
  ASSERT_EQ(options.size(), 2u);
  std::string key = fs::path(options[0]).filename().string().substr(0, 16);
  FinishAppClassData();
  EXPECT_FALSE(fs::exists(Folder() + "/off"));
  EXPECT_EQ(AppClassDataOptions(Start(std::nullopt)), Strings{}) << "the start that has it dumped";
  Dumped(key, ArchiveBytes());
  options = AppClassDataOptions(Start(std::nullopt));
  ASSERT_EQ(options.size(), 2u);
  EXPECT_TRUE(StartsWith(options[0], "-XX:SharedArchiveFile=")) << options[0];
}

TEST_F(AppClassDataTest, StartsTheArchiveCannotServeGetNoOptions) {
  struct Case {
    const char* name;
    std::function<void(AppClassDataStart&)> change;
  } cases[] = {
      {"Java 11",
       [&](AppClassDataStart&) { Write(runtime_ + "/release", "JAVA_VERSION=\"11.0.2\"\n"); }},
      {"Java 8",
       [&](AppClassDataStart&) { Write(runtime_ + "/release", "JAVA_VERSION=\"1.8.0_292\"\n"); }},
      {"no release file", [&](AppClassDataStart&) { fs::remove(runtime_ + "/release"); }},
      {"a folder on the class path",
       [&](AppClassDataStart& s) { s.classPath.push_back(app_ + "/lib"); }},
      {"a relative entry", [](AppClassDataStart& s) { s.classPath.push_back("lib/dep.jar"); }},
      {"a missing entry", [&](AppClassDataStart& s) { s.classPath.push_back(app_ + "/no.jar"); }},
      {"-Xshare:off", [](AppClassDataStart& s) { s.jvmOptions.push_back("-Xshare:off"); }},
      {"its own archive",
       [](AppClassDataStart& s) { s.jvmOptions.push_back("-XX:SharedArchiveFile=/x.jsa"); }},
      {"its own dump",
       [](AppClassDataStart& s) { s.jvmOptions.push_back("-XX:ArchiveClassesAtExit=/x.jsa"); }},
      {"its own class list",
       [](AppClassDataStart& s) { s.jvmOptions.push_back("-XX:DumpLoadedClassList=/x.txt"); }},
      // Options under which the JVM cannot map the archive: it would only
      // take the place of the runtime's own.
      {"-XX:-UseCompressedOops",
       [](AppClassDataStart& s) { s.jvmOptions.push_back("-XX:-UseCompressedOops"); }},
      {"-XX:-UseCompressedClassPointers",
       [](AppClassDataStart& s) { s.jvmOptions.push_back("-XX:-UseCompressedClassPointers"); }},
      {"-XX:+UseZGC", [](AppClassDataStart& s) { s.jvmOptions.push_back("-XX:+UseZGC"); }},
      {"-Xmx40g", [](AppClassDataStart& s) { s.jvmOptions.push_back("-Xmx40g"); }},
      {"-XX:MaxHeapSize=32g",
       [](AppClassDataStart& s) { s.jvmOptions.push_back("-XX:MaxHeapSize=32g"); }},
      {"-XX:ObjectAlignmentInBytes=16",
       [](AppClassDataStart& s) { s.jvmOptions.push_back("-XX:ObjectAlignmentInBytes=16"); }},
      {"a folder on the boot class path",
       [](AppClassDataStart& s) { s.jvmOptions.push_back("-Xbootclasspath/a:/x"); }},
      {"-Xshare:off in JAVA_TOOL_OPTIONS",
       [](AppClassDataStart&) { setenv("JAVA_TOOL_OPTIONS", "-Xss2m  -Xshare:off", 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(runtime_ + "/release", "JAVA_VERSION=\"17.0.15\"\n");
    AppClassDataStart start = Start();
    c.change(start);
    EXPECT_EQ(AppClassDataOptions(start), Strings{});
    unsetenv("JAVA_TOOL_OPTIONS");
  }
  // The last of an option counts, as the JVM reads them.
  Write(runtime_ + "/release", "JAVA_VERSION=\"17.0.15\"\n");
  for (const Strings& served : {Strings{"-XX:-UseCompressedOops", "-XX:+UseCompressedOops"},
                                Strings{"-Xmx40g", "-Xmx31g"}, Strings{"-XX:+UseSerialGC"}}) {
    AppClassDataStart start = Start();
    start.jvmOptions = served;
    EXPECT_EQ(AppClassDataOptions(start).size(), 2u) << served.back();
    FinishAppClassData();
    fs::remove_all(Folder());
  }
  // A folder of the archives that others may write is not used.
  fs::create_directories(Folder());
  chmod(Folder().c_str(), 0777);
  Write(runtime_ + "/release", "JAVA_VERSION=\"17.0.15\"\n");
  EXPECT_EQ(AppClassDataOptions(Start()).size(), 2u) << "its own folder is tightened first";
  FinishAppClassData();
  struct stat st {};
  ASSERT_EQ(stat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);
}

// A master folder under "Application Support", as on the user's machine:
// the JVM archives nothing of a jar whose path has a blank, so its class
// path goes through a view.
class ClassPathViewTest : public AppClassDataTest {
 protected:
  void SetUp() override {
    Populate(dir_ / "Application Support/Quvelta-App");
    Write(app_ + "/lib/settings.txt", "beside the jar");
    fs::create_symlink("dep.jar", app_ + "/lib/current.jar");
    // The views need a plain path on the version folder's file system; the
    // test folder itself may hold a blank (a checkout in "My Projects").
    std::string plain = "/tmp/qvviews.XXXXXX";
    ASSERT_NE(mkdtemp(plain.data()), nullptr);
    plain_ = plain;
    struct stat a {
    }, b{};
    if (stat(plain_.c_str(), &a) != 0 || stat(app_.c_str(), &b) != 0 || a.st_dev != b.st_dev) {
      GTEST_SKIP() << "/tmp is not on the test folder's file system: no view can be linked";
    }
    views_ = plain_ + "/Caches/Quvelta-App";
  }
  void TearDown() override {
    std::error_code ec;
    if (!plain_.empty()) fs::remove_all(plain_, ec);
  }
  // The options of a start and the class path it gives the JVM.
  std::pair<Strings, Strings> StartWithView() const {
    AppClassDataStart start = Start();
    start.viewFolder = views_;
    Strings classPath;
    Strings options = AppClassDataOptions(start, &classPath);
    return {options, classPath};
  }
  Strings Views() const {
    Strings names;
    for (const auto& e : fs::directory_iterator(views_)) names.push_back(e.path().filename());
    return names;
  }
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string plain_, views_;
};

TEST_F(ClassPathViewTest, EntriesWithBlanksGoThroughACheckedViewOfTheVersionFolder) {
  auto [options, classPath] = StartWithView();
  ASSERT_EQ(options.size(), 2u);
  ASSERT_EQ(Views().size(), 1u);
  std::string view = views_ + "/" + Views()[0];
  EXPECT_EQ(
      Views()[0], "Quvelta-App-1-complete." + [&] {
        char hex[17];
        snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Inode(app_)));
        return std::string(hex);
      }());
  EXPECT_EQ(classPath, (Strings{view + "/app.jar", view + "/lib/dep.jar"}));
  // The very files of the version folder, the rest of it beside them, and
  // only the user may enter it.
  EXPECT_EQ(Inode(view + "/app.jar"), Inode(app_ + "/app.jar"));
  EXPECT_EQ(Inode(view + "/lib/settings.txt"), Inode(app_ + "/lib/settings.txt"));
  EXPECT_EQ(fs::read_symlink(view + "/lib/current.jar"), "dep.jar");
  struct stat st {};
  ASSERT_EQ(stat(views_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  FinishAppClassData();
  fs::remove_all(Folder());
  MakeArchive(ArchiveBytes(), [&] {
    AppClassDataStart start = Start();
    start.viewFolder = views_;
    return start;
  });
  auto [used, usedPath] = StartWithView();
  EXPECT_TRUE(StartsWith(used[0], "-XX:SharedArchiveFile=")) << used[0];
  EXPECT_EQ(usedPath, classPath) << "the class path the archive was made with";

  // A view that is off is made again or not used; a version folder
  // installed again gets a view of its own. The version folder itself
  // never changes.
  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool viewed;
  } cases[] = {
      {"an entry of the view replaced",
       [&] { fs::remove(view + "/app.jar"), Write(view + "/app.jar", "jar"); }, true},
      {"the version folder installed again",
       [&] {
         fs::rename(app_, app_ + ".old");
         fs::copy(app_ + ".old", app_,
                  fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         fs::remove_all(app_ + ".old");
       },
       true},
      {"the views' folder open to others", [&] { chmod(views_.c_str(), 0755); }, false},
      {"the views' folder a link",
       [&] {
         fs::rename(views_, views_ + ".real");
         fs::create_directory_symlink(views_ + ".real", views_);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    auto [after, afterPath] = StartWithView();
    FinishAppClassData();
    ASSERT_EQ(afterPath.size(), 2u);
    if (c.viewed) {
      EXPECT_TRUE(StartsWith(afterPath[0], views_ + "/Quvelta-App-1-complete.")) << afterPath[0];
      EXPECT_EQ(Inode(afterPath[0]), Inode(app_ + "/app.jar"));
      EXPECT_EQ(Views().size(), 1u) << "no view of what is gone";
    } else {
      EXPECT_EQ(afterPath, (Strings{app_ + "/app.jar", app_ + "/lib/dep.jar"}));
    }
    EXPECT_EQ(ReadFileText(app_ + "/lib/settings.txt"), "beside the jar");
  }
}

TEST_F(ClassPathViewTest, AnApplicationWithASecurityPolicyKeepsItsRealPaths) {
  // A policy may grant permissions by the code's location, which a view
  // would change.
  const Strings real = {app_ + "/app.jar", app_ + "/lib/dep.jar"};
  AppClassDataStart start = Start();
  start.viewFolder = views_;
  start.jvmOptions.push_back("-Djava.security.policy=" + app_ + "/app.policy");
  Strings classPath;
  EXPECT_EQ(AppClassDataOptions(start, &classPath).size(), 2u);
  EXPECT_EQ(classPath, real);
  FinishAppClassData();

  Write(app_ + "/lib/app.policy",
        "grant codeBase \"file:${app.dir}/-\" { permission java.security.AllPermission; };");
  for (int round = 0; round < 2; ++round) {
    fs::remove_all(Folder());  // each round a first start
    auto [options, path] = StartWithView();
    FinishAppClassData();
    EXPECT_EQ(options.size(), 2u);
    EXPECT_EQ(path, real);
    ASSERT_EQ(Views().size(), 1u) << "a record, and nothing half made";
    EXPECT_TRUE(Views()[0].ends_with(".none")) << Views()[0];
  }
}

}  // namespace
}  // namespace qv
