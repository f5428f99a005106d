// The real launcher program in a throwaway home: a master folder with
// runtimes installed from the project's runtime and prepared as runtime
// bundles, launchers made by the real packager, and the Java test
// application run in-process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/fs.h"
#include "packager/archive/tail_writer.h"
#include "runtime/jre_bundle.h"
#include "tests/common/temp_dir.h"
#include "tests/support/child_process.h"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr const char* kAppName = "E2E Demo";

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}
std::string Jar(const char* name) {
  return Env("QV_TEST_JARS") + "/" + name;
}
std::string AppClassPath() {
  return Jar("a.jar") + ":" + Jar("b.jar");
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Result {
  int status = -1;
  std::string out, err;
};

// Runs `program` with `args`; standard output and error are kept apart.
// With `searchPath`, `program` is a bare name looked up in that PATH, as a
// shell would start it, and is all the program gets as its argv[0].
Result RunProgram(const std::string& program, const Strings& args, const std::string& scratch,
                  const std::string& searchPath = "") {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string outPath = scratch + "/run.out", errPath = scratch + "/run.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  Result r;
  pid_t pid;
  int spawned;
  if (searchPath.empty()) {
    spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  } else {
    // posix_spawnp looks in the caller's own PATH.
    std::string saved = Env("PATH");
    setenv("PATH", searchPath.c_str(), 1);
    spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    setenv("PATH", saved.c_str(), 1);
  }
  if (spawned == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = Slurp(outPath);
  r.err = Slurp(errPath);
  return r;
}

// A copy of the tree `from` at `to`; files are hard links where the file
// system allows it (the runtime is large, and nothing here writes into its
// files), else copies.
void LinkTree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const fs::directory_entry& e : fs::directory_iterator(from)) {
    fs::path target = to / e.path().filename();
    if (e.is_symlink()) {
      fs::create_symlink(fs::read_symlink(e.path()), target);
    } else if (e.is_directory()) {
      LinkTree(e.path(), target);
    } else {
      std::error_code ec;
      fs::create_hard_link(e.path(), target, ec);
      if (ec) fs::copy_file(e.path(), target);
    }
  }
}

class LauncherE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new testing::TempDir;
    master_ = MasterFolder(SharedDir("perm_user"), kAppName);
    ASSERT_EQ(EnsureFolder(master_), 0);
    ASSERT_TRUE(fs::exists(Env("QV_TEST_RUNTIME") + "/Contents/Home/bin/java"))
        << "the build makes the runtime (QV_BUILD_RUNTIME)";
    // Installed as the wrapper does: the ".plugin" folder, then prepared.
    for (const char* name : {"Quvelta-Mac64JRE-20-complete", "Quvelta-Mac64JRE-31-complete",
                             "Quvelta-AltJRE-7-complete"}) {
      std::string bundle = master_ + "/" + name + ".plugin";
      LinkTree(Env("QV_TEST_RUNTIME"), bundle);
      ASSERT_EQ(InitJREBundle(bundle), master_ + "/" + name);
    }

    std::string packager = Env("QV_BUILD_DIR") + "/packager/packager";
    launcher_ = scratch_->path() + "/bin/e2e-launcher";
    fs::create_directories(scratch_->path() + "/bin");
    Result made = RunProgram(
        packager,
        {"launcher", "--app-name", kAppName, "--install-type", "perm_user", "--out", launcher_},
        scratch_->path());
    ASSERT_EQ(made.status, 0) << made.err;
    bundleLauncher_ = scratch_->path() + "/Res.app/Contents/MacOS/launcher";
    made = RunProgram(packager,
                      {"launcher", "--app-name", kAppName, "--install-type", "perm_user",
                       "--resources", "--out", scratch_->path() + "/Res.app"},
                      scratch_->path());
    ASSERT_EQ(made.status, 0) << made.err;
    bareLauncher_ = scratch_->path() + "/Bare.app/Contents/MacOS/launcher";
    fs::create_directories(fs::path(bareLauncher_).parent_path());
    fs::copy_file(Env("QV_BUILD_DIR") + "/launcher/launcher", bareLauncher_);
  }

  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  void SetUp() override { fs::remove_all(master_ + "/QVApps"); }

  Result Launch(const Strings& args, const std::string& program = "") {
    return RunProgram(program.empty() ? launcher_ : program, args, scratch_->path());
  }

  static void OverrideJreName(const std::string& content) {
    fs::create_directories(master_ + "/QVApps");
    std::ofstream(master_ + "/QVApps/JreNameOverride", std::ios::binary) << content;
  }

  static testing::TempDir* scratch_;
  static std::string master_, launcher_, bundleLauncher_, bareLauncher_;
};

testing::TempDir* LauncherE2ETest::scratch_ = nullptr;
std::string LauncherE2ETest::master_, LauncherE2ETest::launcher_, LauncherE2ETest::bundleLauncher_,
    LauncherE2ETest::bareLauncher_;

void ExpectHas(const std::string& text, const std::string& piece) {
  EXPECT_NE(text.find(piece), std::string::npos) << "missing: " << piece << "\n" << text;
}

TEST_F(LauncherE2ETest, RunsTheNewestRuntimeInProcess) {
  Result r = Launch({"-Xmx64m", "-cp", AppClassPath(), "com.example.Main", "-v", "file.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string newest = master_ + "/Quvelta-Mac64JRE-31-complete";
  ExpectHas(r.out, "[Launcher] Master folder is " + master_ + "\n");
  ExpectHas(r.out, "[Launcher] Located existing JRE runtime = Quvelta-Mac64JRE-31-complete\n");
  ExpectHas(r.out, "[BundleLoader] Creating jre path URL for path " + newest + ".plugin\n");
  ExpectHas(r.out, "[BundleLoader] Bundle Loaded OK\n");
  ExpectHas(r.out, "[mainThread=0]");
  ExpectHas(r.out, "args=[-v, file.txt]\n");
  ExpectHas(r.out, "class.path=" + AppClassPath() + "\n");
  ExpectHas(r.out, "java.home=" + newest + "\n");
  ExpectHas(r.out, "helper=b.jar\n");
  size_t heap = r.out.find("max.heap.mb=");
  ASSERT_NE(heap, std::string::npos);
  EXPECT_LE(std::stoi(r.out.substr(heap + 12)), 64);
  EXPECT_LT(r.out.find("late thread done"), r.out.find("[JNILauncher] Done!"));
}

TEST_F(LauncherE2ETest, CommandLinesAndTheirStatuses) {
  Strings manyOptions(1001, "-Dqv.pad=1");
  manyOptions.push_back("com.example.Main");
  Strings manyArgs = {"com.example.Main"};
  manyArgs.insert(manyArgs.end(), 1001, "x");
  struct Case {
    Strings line;
    int status;
    std::string out, err;
    bool early = false;  // ends before the tail is read
  } cases[] = {
      {{"com.example.Main", "-x", "-cp", AppClassPath(), "y"},
       0,
       "args=[-x, y]\nclass.path=" + AppClassPath() + "\n",
       ""},
      // As java sets it for the same line.
      {{"-cp", AppClassPath(), "com.example.Main", "a b", "c"},
       0,
       "sun.java.command=com.example.Main a b c\n",
       ""},
      {{"-Dqv.test=set", "com.example.Main", "-classpath", AppClassPath()}, 0, "qv.test=set\n", ""},
      {{"-cp", Jar("a.jar")}, 1, "[ERROR] No class specified. Exiting...\n", ""},
      {{"-cp", AppClassPath(), "com.example.Thrower"},
       1,
       "[JNILauncher] Done!\n",
       "Exception in thread \"main\" java.lang.IllegalStateException: thrown by the test "
       "application"},
      {{"-cp", AppClassPath(), "com.example.Exit3"}, 3, "exiting with 3", ""},
      {{"-cp", AppClassPath(), "com.example.NoMain"}, 1, "Searching for main method failed!", ""},
      {{"-cp", AppClassPath(), "com.example.Missing"}, 1, "Searching for clazz failed!", ""},
      // Lines the launcher cannot take end before anything is read or loaded.
      {{"com.example.Main", "-cp"},
       1,
       "[ERROR] Missing class path after -cp. Exiting...\n",
       "",
       true},
      {{"-classpath"}, 1, "[ERROR] Missing class path after -classpath. Exiting...\n", "", true},
      {manyOptions, 1, "[ERROR] Too many JVM options (more than 1000). Exiting...\n", "", true},
      {manyArgs, 1, "[ERROR] Too many application arguments (more than 1000). Exiting...\n", "",
       true},
  };
  for (const Case& c : cases) {
    Result r = Launch(c.line);
    SCOPED_TRACE(c.line.size() < 10 ? ::testing::PrintToString(c.line) : c.out);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    ExpectHas(r.out, c.out);
    ExpectHas(r.err, c.err);
    if (c.early) {
      EXPECT_EQ(r.out.find("[Launcher] Master folder"), std::string::npos);
    }
  }
}

TEST_F(LauncherE2ETest, JreNameOverride) {
  struct Case {
    std::string content;
    int status;
    std::string line;
  } cases[] = {
      {"AltJRE", 0, "java.home=" + master_ + "/Quvelta-AltJRE-7-complete\n"},
      {"-", 0, "java.home=" + master_ + "/Quvelta-Mac64JRE-31-complete\n"},
      // No runtime of that name: nothing is loaded or launched.
      {"NoSuchJRE", 1, "[Launcher] [ERROR] No JRE named NoSuchJRE installed in " + master_},
  };
  for (const Case& c : cases) {
    OverrideJreName(c.content);
    Result r = Launch({"-cp", AppClassPath(), "com.example.Main"});
    EXPECT_EQ(r.status, c.status) << c.content << "\n" << r.out;
    ExpectHas(r.out, c.line);
    if (c.status != 0) {
      EXPECT_EQ(r.out.find("[BundleLoader]"), std::string::npos);
    }
  }
}

// A master folder left open to everyone, into which `nobody` planted a
// runtime name that exists: refused with a line, the folder is tightened
// and the newest runtime of the usual name runs.
TEST_F(LauncherE2ETest, OverridePlantedByAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  ASSERT_EQ(chmod(master_.c_str(), 0777), 0);
  const std::string apps = master_ + "/QVApps";
  ASSERT_TRUE(testsupport::RunAsNobody([&] {
    return mkdir(apps.c_str(), 0777) == 0 &&
           static_cast<bool>(std::ofstream(apps + "/JreNameOverride") << "AltJRE");
  }));
  Result r = Launch({"-cp", AppClassPath(), "com.example.Main"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ExpectHas(r.out, "[Launcher] Refusing " + apps + "/JreNameOverride: QVApps belongs to user " +
                       std::to_string(testsupport::kNobody) + "\n");
  ExpectHas(r.out, "java.home=" + master_ + "/Quvelta-Mac64JRE-31-complete\n");
  // A master folder of the user's own is tightened to the owner's only.
  struct stat st {};
  ASSERT_EQ(stat(master_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LauncherE2ETest, TailInResourcesOrNone) {
  Result r = Launch({"-cp", AppClassPath(), "com.example.Hello"}, bundleLauncher_);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ExpectHas(r.out, "[Launcher] No tail found. Trying ");
  ExpectHas(r.out, "[Launcher] App Name = E2E Demo\n");
  ExpectHas(r.out, "Hello, world\n");

  r = Launch({"-cp", AppClassPath(), "com.example.Hello"}, bareLauncher_);
  EXPECT_EQ(r.status, 1) << r.out;
  ExpectHas(r.out,
            "[Launcher] ************************* Failed to extract wrapper tail - "
            "couldn't open file ");
  EXPECT_EQ(r.out.find("Hello, world"), std::string::npos);
}

TEST_F(LauncherE2ETest, PlantedVersionsAreNeverRun) {
  // Newer than every real runtime, each planted the way another local user
  // could have: a link, a file, a folder of that user.
  const std::string link = master_ + "/Quvelta-Mac64JRE-99-complete";
  const std::string file = master_ + "/Quvelta-Mac64JRE-77-complete";
  const std::string foreign = master_ + "/Quvelta-Mac64JRE-88-complete";
  fs::create_directory_symlink(master_ + "/Quvelta-Mac64JRE-20-complete", link);
  std::ofstream(file) << "";
  LinkTree(master_ + "/Quvelta-Mac64JRE-20-complete", foreign);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  Result r = Launch({"-cp", AppClassPath(), "com.example.Main"});
  fs::remove(link);
  fs::remove(file);
  fs::remove_all(foreign);
  EXPECT_EQ(r.status, 0) << r.out;
  ExpectHas(r.out, "[PickFolder] Refusing Quvelta-Mac64JRE-99-complete: it is a symbolic link\n");
  ExpectHas(r.out, "[PickFolder] Refusing Quvelta-Mac64JRE-77-complete: it is not a folder\n");
  ExpectHas(r.out,
            "[PickFolder] Refusing Quvelta-Mac64JRE-88-complete: it belongs to user 65534\n");
  ExpectHas(r.out, "java.home=" + master_ + "/Quvelta-Mac64JRE-31-complete\n");
}

TEST_F(LauncherE2ETest, AppNameThatLeadsOutOfItsFolderIsRefused) {
  // "../<name>" would make the master folder a sibling of the shared one.
  // The packager refuses such a name, so the tail is written directly.
  std::string program = scratch_->path() + "/bin/escaping-launcher";
  TailFields fields;
  fields.appName = std::string("../") + kAppName;
  fields.installType = "perm_user";
  std::string error;
  ASSERT_TRUE(packager::WriteProgramWithTail(Env("QV_BUILD_DIR") + "/launcher/launcher", program,
                                             fields, {}, error))
      << error;
  Result r = Launch({"-cp", AppClassPath(), "com.example.Hello"}, program);
  EXPECT_EQ(r.status, 1) << r.out;
  ExpectHas(r.out,
            "[Launcher] [ERROR] App Name '../E2E Demo' cannot be part of a path. Exiting...\n");
  EXPECT_EQ(r.out.find("[Launcher] Master folder"), std::string::npos) << r.out;
}

TEST_F(LauncherE2ETest, StartedThroughThePath) {
  // A shell gives a program found in the PATH only its bare name as argv[0];
  // the launcher still reads its own file, tail appended or in Resources.
  struct Case {
    std::string program;
    std::string line;
  } cases[] = {
      {launcher_, "[Launcher] App Name = E2E Demo\n"},
      {bundleLauncher_, "[Launcher] No tail found. Trying "},
  };
  for (const Case& c : cases) {
    fs::path program(c.program);
    Result r = RunProgram(program.filename(), {"-cp", AppClassPath(), "com.example.Hello"},
                          scratch_->path(), program.parent_path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(r.status, 0) << c.program << "\n" << r.out << r.err;
    ExpectHas(r.out, "[Launcher]\t Arg[0]=" + program.filename().string() + "\n");
    ExpectHas(r.out, c.line);
    ExpectHas(r.out, "Hello, world\n");
  }
}

}  // namespace
}  // namespace qv
