// An install for all users, made by root in the sandbox's throwaway
// /Library, then started by the second user "nobody" (whose home the
// sandbox makes): in-process, spawned and through the launcher. The user's
// starts run the shared versions and write only into the user's own master
// folder; what needs an install says that it needs the administrator
// account. Nothing in /Library changes: every entry's kind, mode, owner and
// content digest is compared before and after.
#include <sys/stat.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/wrapper/wrapper_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr char kShared[] = "/Library/Application Support";
constexpr char kJre[] = "Quvelta-Mac64JRE-100-complete";

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

std::string Sha256Hex(const std::string& bytes) {
  hash_state md;
  unsigned char digest[32];
  sha256_init(&md);
  sha256_process(&md, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
  sha256_done(&md, digest);
  std::string hex;
  for (unsigned char c : digest) {
    static const char kDigits[] = "0123456789abcdef";
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// Every entry below `folder`, the folder itself included: kind, mode,
// owner and group, and the file's digest or the link's text.
std::map<std::string, std::string> Listing(const std::string& folder) {
  std::map<std::string, std::string> listing;
  auto add = [&listing, &folder](const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                        std::to_string(st.st_gid);
    if (S_ISREG(st.st_mode)) entry += " " + Sha256Hex(ReadFile(path));
    if (S_ISLNK(st.st_mode)) entry += " -> " + fs::read_symlink(path).string();
    listing[fs::relative(path, folder).string()] = entry;
  };
  add(folder);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    add(it->path());
  }
  return listing;
}

// What differs between two listings, one line per entry.
std::string Changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
  std::string changes;
  for (const auto& [path, entry] : after) {
    auto was = before.find(path);
    if (was == before.end()) {
      changes += "new " + path + "\n";
    } else if (was->second != entry) {
      changes += "changed " + path + ": " + was->second + " -> " + entry + "\n";
    }
  }
  for (const auto& [path, entry] : before) {
    if (!after.count(path)) changes += "gone " + path + "\n";
  }
  return changes;
}

void GiveToNobody(const std::string& path) {
  std::error_code ec;
  chown(path.c_str(), kNobody, kNobody);
  for (auto it = fs::recursive_directory_iterator(path, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    lchown(it->path().c_str(), kNobody, kNobody);
  }
}

class AllUsersTest : public WrapperTest {
 protected:
  void SetUp() override {
    WrapperTest::SetUp();
    if (IsSkipped()) return;
    if (Env("QV_SANDBOX_NOBODY_HOME").empty() || !fs::is_directory(kShared)) {
      GTEST_SKIP() << "needs the sandbox's --all-users";
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kShared, ec)) fs::remove_all(e.path(), ec);
    fs::remove_all(Env("QV_SANDBOX_NOBODY_HOME") + "/Library", ec);
    chmod(dir_.path().c_str(), 0755);
    shared_ = std::string(kShared) + "/Quvelta-ProbeApp";
    own_ = Env("QV_SANDBOX_NOBODY_HOME") + "/Library/Application Support/Quvelta-ProbeApp";

    // Root installs: no update server, so that nothing changes the shared
    // folder after the install's own run.
    WrapperRecipe recipe = AllUsers();
    recipe.updateUrl = "";
    RunResult installed = RunProgram(MakeIn(recipe, "root").program, {}, {}, shared_);
    ASSERT_EQ(installed.status, 0) << installed.out;
    ASSERT_TRUE(Exists(shared_ + "/Quvelta-Quvelta-7-complete"));
    before_ = Listing(kShared);
  }

  static WrapperRecipe AllUsers() {
    WrapperRecipe recipe;
    recipe.installType = "perm_all";
    return recipe;
  }

  // A bundle in a folder of its own, which `nobody` may write to (its
  // probe report goes there).
  Bundle MakeIn(const WrapperRecipe& recipe, const std::string& name) {
    std::string folder = dir_.path() + "/" + name;
    fs::create_directories(folder);
    Bundle b = MakeBundle(recipe, folder);
    GiveToNobody(folder);
    return b;
  }

  RunResult RunAsNobody(const std::string& program, const std::vector<std::string>& args = {}) {
    RunOptions options;
    options.asUser = kNobody;
    return RunProgram(program, args, options, own_);
  }

  void ExpectSharedUnchanged() { EXPECT_EQ(Changes(before_, Listing(kShared)), ""); }

  std::string shared_;
  std::string own_;
  std::map<std::string, std::string> before_;
};

TEST_F(AllUsersTest, AUserStartsTheSharedVersionsAndWritesOnlyIntoItsOwnFolder) {
  // A newer component in the user's own folder is not a version of an
  // install for all users: it is never picked.
  fs::create_directories(own_ + "/Quvelta-Quvelta-99-complete");
  GiveToNobody(Env("QV_SANDBOX_NOBODY_HOME") + "/Library");

  struct Case {
    const char* name;
    std::vector<DynamicParam> params;
    std::string command;  // the program the probe ran in
  };
  const Case cases[] = {
      {"in-process", {}, "/Contents/MacOS/wrapper"},
      {"spawned", {{"force_spawn", "true"}}, own_ + "/QVRuntimes/" + kJre + "/bin/ProbeApp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WrapperRecipe recipe = AllUsers();
    recipe.updateUrl = "http://127.0.0.1:9";  // an update server, which nothing asks
    recipe.params = c.params;
    Bundle b = MakeIn(recipe, std::string("nobody-") + c.name);
    RunResult r = RunAsNobody(b.program, {"arg"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::optional<Report> report = WaitForReport(b.report);
    ASSERT_TRUE(report) << r.out;
    std::string command = Value(*report, "command").value_or("");
    EXPECT_TRUE(command.ends_with(c.command)) << command;
    EXPECT_EQ(Value(*report, "prop.qvstat_app_dir"), shared_ + "/Quvelta-Quvelta-7-complete");
    EXPECT_EQ(Arguments(*report).back(), "arg");
    std::string properties = Arguments(*report).front();
    EXPECT_EQ(fs::path(properties).parent_path(), own_) << properties;

    EXPECT_TRUE(Contains(
        r.out, "[Extractor] Installed for all users: this user's own files go to " + own_ + "\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out,
                         "[Update] Installed for all users: updates are installed by the "
                         "administrator account, not by this start\n"));
    EXPECT_FALSE(Contains(r.out, "for updates in the background")) << r.out;
    EXPECT_TRUE(Contains(r.log, "[Extractor] JRE LSO file is " + own_ +
                                    "/QVApps/JRE-LastSuccessfulOptions-" + kJre + "\n"));
    ExpectSharedUnchanged();
  }
  EXPECT_TRUE(fs::is_directory(own_ + "/QVAppsSharedConfig"));
  // The user's copy of java stands beside links to the shared runtime.
  EXPECT_TRUE(IsSymlink(own_ + "/QVRuntimes/" + kJre + "/lib"));
  struct stat copy {};
  ASSERT_EQ(stat((own_ + "/QVRuntimes/" + kJre + "/bin/ProbeApp").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_uid, kNobody);
  EXPECT_EQ(copy.st_mode & 07777, 0755u);
}

TEST_F(AllUsersTest, AFolderOthersMayChangeGetsNoCopyOfJava) {
  // Another user's folder where the user's copies of java would go: the
  // spawned start runs the shared runtime's java instead of a copy there.
  std::string copies = own_ + "/QVRuntimes";
  fs::create_directories(copies);
  GiveToNobody(Env("QV_SANDBOX_NOBODY_HOME") + "/Library");
  ASSERT_EQ(chown(copies.c_str(), 54321, 54321), 0);
  ASSERT_EQ(chmod(copies.c_str(), 0777), 0);
  WrapperRecipe recipe = AllUsers();
  recipe.params = {{"force_spawn", "true"}};
  Bundle b = MakeIn(recipe, "nobody");
  RunResult r = RunAsNobody(b.program);
  ASSERT_EQ(r.status, 0) << r.out;
  std::optional<Report> report = WaitForReport(b.report);
  ASSERT_TRUE(report) << r.out;
  EXPECT_EQ(Value(*report, "command"), shared_ + "/" + kJre + "/bin/java");
  EXPECT_TRUE(Contains(
      r.out, "Refusing " + copies + " for this user's copy of java: it belongs to user 54321"))
      << r.out;
  EXPECT_EQ(Entries(copies), std::vector<std::string>{});
  ExpectSharedUnchanged();
}

TEST_F(AllUsersTest, TheLauncherStartedByAUserRunsTheSharedRuntime) {
  std::string launcher = dir_.path() + "/launcher";
  RunResult made = RunProgram(
      Env("QV_BUILD_DIR") + "/packager/packager",
      {"launcher", "--app-name", "ProbeApp", "--install-type", "perm_all", "--out", launcher});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string jars = Env("QV_TEST_JARS");
  RunResult r =
      RunAsNobody(launcher, {"-cp", jars + "/a.jar:" + jars + "/b.jar", "com.example.Main"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "[Launcher] Located existing JRE runtime = " + std::string(kJre)))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "java.home=" + shared_ + "/" + kJre + "\n")) << r.out;
  EXPECT_TRUE(Contains(
      r.out, "[Launcher] Installed for all users: this user's own files go to " + own_ + "\n"));
  ExpectSharedUnchanged();
}

TEST_F(AllUsersTest, WhatNeedsAnInstallIsLeftToTheAdministratorAccount) {
  struct Case {
    const char* name;
    std::string appName, guVersion, appVersion;
  };
  const Case cases[] = {
      {"newer component", "ProbeApp", "8", "3"},
      {"newer application", "ProbeApp", "7", "4"},
      {"not installed yet", "OtherApp", "7", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WrapperRecipe recipe = AllUsers();
    recipe.appName = c.appName;
    recipe.guVersion = c.guVersion;
    recipe.appVersion = c.appVersion;
    Bundle b = MakeIn(recipe, std::string("nobody-") + c.name);
    RunResult r = RunAsNobody(b.program);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, std::string(kShared) + "/Quvelta-" + c.appName +
                                    " is installed for all users: installing or updating it "
                                    "needs the administrator account (root)"))
        << r.out;
    EXPECT_FALSE(Exists(b.report));
    EXPECT_FALSE(Contains(r.out, "for updates in the background"));
    ExpectSharedUnchanged();
  }
}

// What a run leaves about itself (its arguments in the run log and the
// launch properties, the URL it was asked to open) is its user's alone:
// root's start of a bundle for one user, and nobody's start of the install
// for all users, each leave an owner-only master folder of their own and
// owner-only logs; the other user can open none of it, with every folder
// on the way there open to them.
TEST_F(AllUsersTest, ASecondUserReadsNothingOfAnotherUsersState) {
  const std::string secret = "--password=hunter2";
  WrapperRecipe mine;
  mine.appName = "RootsApp";
  Bundle b = MakeIn(mine, "root-own");
  const std::string rootsMaster = MasterFolderOf("RootsApp");
  RunResult r = RunProgram(b.program, {secret}, {}, rootsMaster);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(WaitForReport(b.report));
  Bundle theirs = MakeIn(AllUsers(), "nobody-own");
  GiveToNobody(Env("QV_SANDBOX_NOBODY_HOME"));
  RunResult n = RunAsNobody(theirs.program, {secret});
  ASSERT_EQ(n.status, 0) << n.out;
  ASSERT_TRUE(WaitForReport(theirs.report));

  struct Case {
    std::string master;
    uid_t reader;  // the other user
  };
  const Case cases[] = {{rootsMaster, kNobody}, {own_, 54321}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.master);
    // Every folder above the master folder may be entered by anyone.
    for (fs::path up = fs::path(c.master).parent_path(); up != up.root_path();
         up = up.parent_path()) {
      struct stat st {};
      ASSERT_EQ(stat(up.c_str(), &st), 0);
      chmod(up.c_str(), (st.st_mode & 07777) | 0005);
    }
    struct stat st {};
    ASSERT_EQ(stat(c.master.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((c.master + "/logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The files that name the secret: each the owner's only, and none
    // readable by the other user.
    std::vector<std::string> naming;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(c.master, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && !it->is_symlink() && Contains(ReadFile(it->path()), secret)) {
        naming.push_back(it->path());
      }
    }
    EXPECT_FALSE(naming.empty());
    for (const std::string& file : naming) {
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 077, 0u) << file;
    }
    RunOptions other;
    other.asUser = c.reader;
    std::vector<std::string> tried = naming;
    tried.push_back(c.master + "/logs");
    for (const std::string& path : tried) {
      RunResult read = RunProgram("/bin/cat", {path}, other);
      EXPECT_NE(read.status, 0) << path;
      EXPECT_FALSE(Contains(read.out, secret)) << path;
    }
    RunResult list = RunProgram("/bin/ls", {c.master}, other);
    EXPECT_NE(list.status, 0) << list.out;
  }
  ExpectSharedUnchanged();
}

}  // namespace
}  // namespace qv::wrappertest
