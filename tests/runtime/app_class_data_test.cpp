// Application class data without a JVM: which options a start gets, and
// what becomes of the archive a JVM would have written, made, used, stale,
// damaged, left over or turned off. The real JVM's side is in
// tests/wrapper/class_data_e2e_test.cpp.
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

// What the JVM writes: the dynamic archive's magic, then its regions, of
// an application that loads a few hundred classes (or of `size` bytes).
std::string ArchiveBytes(size_t size = 1 << 20) {
  std::string bytes = "\xa8\xab\x0b\xf0";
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
    Write(runtime_ + "/lib/server/classes.jsa", "the runtime's own archive");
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
  // A start that makes the archive, the JVM writing `bytes` at its end.
  std::string MakeArchive(const std::string& bytes = ArchiveBytes()) {
    Strings options = AppClassDataOptions(Start());
    EXPECT_EQ(options.size(), 2u);
    const std::string flag = "-XX:ArchiveClassesAtExit=";
    if (options.empty() || !StartsWith(options[0], flag)) return "";
    std::string temporary = options[0].substr(flag.size());
    EXPECT_EQ(options[1], "-Xlog:cds*=off");
    Write(temporary, bytes);
    FinishAppClassData();
    EXPECT_FALSE(fs::exists(temporary));
    return temporary;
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

TEST_F(AppClassDataTest, FirstStartMakesTheArchiveLaterStartsUseIt) {
  std::string temporary = MakeArchive();
  EXPECT_EQ(fs::path(temporary).parent_path(), Folder()) << "outside the version folders";
  Strings archives = Archives();
  ASSERT_EQ(archives.size(), 1u);
  std::string archive = Folder() + "/" + archives[0];
  EXPECT_EQ(Used(), archive);
  EXPECT_EQ(Used(), archive) << "every later start";

  // Another runtime version, or another application version (its class
  // path lies in its own version folder), has an archive of its own.
  AppClassDataStart other = Start();
  other.runtimeFolder = master_ + "/Quvelta-Mac64JRE-18-complete";
  fs::create_directories(other.runtimeFolder);
  fs::copy_file(runtime_ + "/release", other.runtimeFolder + "/release");
  EXPECT_TRUE(StartsWith(AppClassDataOptions(other)[0], "-XX:ArchiveClassesAtExit="));
  FinishAppClassData();
  other = Start();
  fs::create_directories(master_ + "/Quvelta-App-2-complete");
  Write(master_ + "/Quvelta-App-2-complete/app.jar", "jar");
  other.classPath = {master_ + "/Quvelta-App-2-complete/app.jar"};
  EXPECT_TRUE(StartsWith(AppClassDataOptions(other)[0], "-XX:ArchiveClassesAtExit="));
  FinishAppClassData();
  EXPECT_EQ(Archives(), Strings{archives[0]}) << "nothing written without a JVM's archive";
}

TEST_F(AppClassDataTest, StaleDamagedAndHalfWrittenArchivesAreNeverUsed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& archive)> spoil;
  } cases[] = {
      {"a jar replaced after it", [&](const std::string&) { Write(app_ + "/lib/dep.jar", "new"); }},
      {"the runtime's archive made again after it",
       [&](const std::string&) { Write(runtime_ + "/lib/server/classes.jsa", "dumped again"); }},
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
    ASSERT_EQ(Archives().size(), 1u);
    std::string archive = Folder() + "/" + Archives()[0];
    // Times in nanoseconds: a change in the same second still counts.
    c.spoil(archive);
    Strings options = AppClassDataOptions(Start());
    ASSERT_FALSE(options.empty());
    EXPECT_TRUE(StartsWith(options[0], "-XX:ArchiveClassesAtExit=")) << options[0];
    EXPECT_FALSE(fs::exists(archive)) << "removed";
    FinishAppClassData();
  }

  // What a JVM left that is not an archive (a dump that failed) gets no
  // final name.
  fs::remove_all(Folder());
  MakeArchive("not an archive");
  EXPECT_EQ(Archives(), Strings{});
}

TEST_F(AppClassDataTest, AnArchiveTooSmallToPayOffIsNotKept) {
  // A hello-world's archive: a quarter of a megabyte.
  MakeArchive(ArchiveBytes(240 << 10));
  Strings records = Archives();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].substr(16), "-small");
  EXPECT_EQ(AppClassDataOptions(Start()), Strings{}) << "later starts go without";
  // A new jar may load more: the record is stale, and the start tries again.
  Write(app_ + "/app.jar", "a larger application");
  MakeArchive();
  records = Archives();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Folder() + "/" + records[0], Used());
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
  // The wrapper turning it on again clears the record.
  EXPECT_EQ(AppClassDataOptions(Start(true)).size(), 2u);
  FinishAppClassData();
  EXPECT_EQ(AppClassDataOptions(Start(std::nullopt)).size(), 2u);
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(runtime_ + "/release", "JAVA_VERSION=\"17.0.15\"\n");
    AppClassDataStart start = Start();
    c.change(start);
    EXPECT_EQ(AppClassDataOptions(start), Strings{});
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
    struct stat a {}, b {};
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
  std::string temporary = options[0].substr(options[0].find('=') + 1);
  Write(temporary, ArchiveBytes());
  FinishAppClassData();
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
