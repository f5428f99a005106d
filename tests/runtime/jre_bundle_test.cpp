/*
 * Builds small fake runtime bundles in a temporary folder, runs the bundle preparation, the tool
 * locators and the certificate store override on them, and checks the resulting files, links,
 * modes and log lines. The fixture gives each test its own root, and its helpers take paths
 * relative to that root for writing but full paths for reading. Most tests lay out a bundle, call
 * InitJREBundle, then follow the runtime from the returned alias folder back through the bundle's
 * links. Where log text matters, standard output is captured around the call alone, and the
 * capture has to be ended before anything is compared.
 */
#include "runtime/jre_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace qv {
namespace {

namespace fs = std::filesystem;

class JreBundleTest : public testing::Test {
 protected:
  // Creates the root folder with mkdtemp, which writes the unique name over the X characters, so
  // the pattern has to be a modifiable string. An empty TMPDIR counts as unset and falls back to
  // /tmp.
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/jre_bundle_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Set only after mkdtemp succeeded: on failure the assertion returns first, root_ stays empty
    // and TearDown removes nothing.
    root_ = pattern;
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  // Creates missing parent folders and replaces existing content. The temporary stream is closed
  // at the end of its statement, so the content is on file before the mode changes.
  void Put(const std::string& relative, const std::string& content = "x", mode_t mode = 0644) {
    fs::create_directories(fs::path(Path(relative)).parent_path());
    std::ofstream(Path(relative), std::ios::binary) << content;
    // The explicit chmod makes the mode exact, since a newly created file's mode depends on the
    // umask and an existing file keeps its old one.
    chmod(Path(relative).c_str(), mode);
  }
  // Stores the target text unchanged and does not need the target to exist. A relative target is
  // resolved from the folder holding the link, not from root_ or the working directory.
  void Link(const std::string& target, const std::string& relative) {
    fs::create_directories(fs::path(Path(relative)).parent_path());
    ASSERT_EQ(symlink(target.c_str(), Path(relative).c_str()), 0);
  }
  std::string Read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Looks at the path itself without following it, so a dangling link still gives its text; a
  // regular file, a folder or a missing path gives "".
  static std::string LinkText(const std::string& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path)) ? fs::read_symlink(path, ec).string() : "";
  }
  // Follows links and returns the permission bits with setuid, setgid and sticky; 0 also stands
  // for a path that cannot be examined.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  // A runtime home below `home`: bin/java, lib/jli/libjli.so,
  // lib/jspawnhelper, lib/security/cacerts and a hidden file.
  void PutHome(const std::string& home) {
    Put(home + "/bin/java", "java", 0755);
    Put(home + "/lib/jli/libjli.so", "jli");
    // Deliberately not executable, so that a later mode of 0755 proves the preparation changed it.
    Put(home + "/lib/jspawnhelper", "helper", 0644);
    Put(home + "/lib/security/cacerts", "store");
    Put(home + "/.hidden", "h");
  }

  std::string root_;
};

// A bundle whose executable is a relative link keeps that link's text; the
// runtime moves to the alias folder and Contents/Home links to it.
TEST_F(JreBundleTest, JreBundleWithLinkedExecutable) {
  const std::string b = "Quvelta-Mac64JRE-7-complete.plugin";
  PutHome(b + "/Contents/Home");
  Link("../Home/lib/jli/libjli.so", b + "/Contents/MacOS/libjli.so");

  testing::internal::CaptureStdout();
  std::string alias = InitJREBundle(Path(b));
  std::string log = testing::internal::GetCapturedStdout();

  const std::string a = Path("Quvelta-Mac64JRE-7-complete");
  EXPECT_EQ(alias, a);
  EXPECT_EQ(Read(a + "/bin/java"), "java");
  // The hidden file is not carried over: the move covers only what a * pattern would match, and
  // dot files are removed with the old home.
  EXPECT_FALSE(fs::exists(a + "/.hidden"));
  EXPECT_EQ(LinkText(Path(b + "/Contents/Home")), a);
  EXPECT_EQ(LinkText(Path(b + "/Contents/MacOS/libjli.so")), "../Home/lib/jli/libjli.so");
  // This read passes two links: from Contents/MacOS the relative text leads to Contents/Home,
  // which in turn leads to the alias folder. It works only if the home link is in place.
  EXPECT_EQ(Read(Path(b + "/Contents/MacOS/libjli.so")), "jli");
  EXPECT_EQ(Read(Path(b + "/Contents/Home/bin/java")), "java");
  // The helper started as 0644; adding execute permission for everyone, 0111, gives 0755.
  EXPECT_EQ(Mode(a + "/lib/jspawnhelper"), 0755u);

  EXPECT_NE(log.find("[OSX JRE] Alias JRE path is " + a + "\n"), std::string::npos);
  EXPECT_NE(log.find("[LNS] Got executable name: libjli.so\n"), std::string::npos);
  EXPECT_NE(log.find("[LNS] Got target path: ../Home/lib/jli/libjli.so\n"), std::string::npos);
  EXPECT_NE(log.find("[LNS] Detected JRE bundle\n"), std::string::npos);
  // The log shows each step in the form of a shell command, with the paths in single quotes. The
  // loop checks that each line is present, not the order they come in.
  const std::string home = "'" + Path(b) + "/Contents/Home'";
  for (const std::string& line :
       {"mv " + home + "/* '" + a + "'", "rm " + home + "/.*", "rmdir " + home,
        "ln -s '" + a + "' " + home, "chmod a+x '" + a + "/lib/jspawnhelper'"}) {
    EXPECT_NE(log.find("[LNS] Running " + line + "\n"), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("[LNS] Failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("[WARNING]"), std::string::npos);
}

// In a JDK layout only the inner jre folder moves to the alias. Contents/Home stays a real folder
// with its own tools, so javac must not turn up in the alias, and the link goes in place of
// Contents/Home/jre.
TEST_F(JreBundleTest, JdkBundleLinksItsInnerJre) {
  const std::string b = "Quvelta-JDK-1-complete.plugin";
  PutHome(b + "/Contents/Home/jre");
  Put(b + "/Contents/Home/bin/javac", "javac", 0755);
  Link("../Home/jre/lib/jli/libjli.so", b + "/Contents/MacOS/libjli.so");

  std::string a = InitJREBundle(Path(b));
  EXPECT_EQ(Read(a + "/bin/java"), "java");
  EXPECT_FALSE(fs::exists(a + "/bin/javac"));
  EXPECT_EQ(LinkText(Path(b + "/Contents/Home/jre")), a);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(Path(b + "/Contents/Home"))));
  EXPECT_EQ(Read(Path(b + "/Contents/MacOS/libjli.so")), "jli");
}

// A regular file as the bundle executable: it becomes a link to the plug-in
// library, else to the launcher library; with neither it is kept.
TEST_F(JreBundleTest, RegularExecutableIsRelinked) {
  struct Case {
    const char* name;
    bool plugin, jli;
    const char* target;  // below the alias folder, "" for no link
  };
  // The first case offers both libraries and so fixes the preference: the plug-in library wins.
  // The second shows the launcher library as the fallback, the third the warning.
  const Case cases[] = {
      {"plugin", true, true, "/lib/libnpjp2.so"},
      {"jli", false, true, "/lib/jli/libjli.so"},
      {"none", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string b = std::string("Quvelta-") + c.name + "-1-complete.plugin";
    Put(b + "/Contents/Home/bin/java", "java", 0755);
    if (c.plugin) Put(b + "/Contents/Home/lib/libnpjp2.so", "npjp2");
    if (c.jli) Put(b + "/Contents/Home/lib/jli/libjli.so", "jli");
    Put(b + "/Contents/MacOS/JavaAppletPlugin", "binary");

    testing::internal::CaptureStdout();
    std::string a = InitJREBundle(Path(b));
    std::string log = testing::internal::GetCapturedStdout();

    std::string executable = Path(b + "/Contents/MacOS/JavaAppletPlugin");
    // Tests the first character, so the "" of the last case selects the branch without a link.
    if (*c.target) {
      EXPECT_EQ(LinkText(executable), a + c.target);
      EXPECT_EQ(log.find("[WARNING]"), std::string::npos);
    } else {
      EXPECT_EQ(Read(executable), "binary");
      EXPECT_NE(log.find("[WARNING] Unable to find a link target for the JRE bundle!\n"),
                std::string::npos);
    }
  }
}

// A runtime home copied without the bundle layout still ends up reachable
// both as the alias folder and as a loadable bundle.
TEST_F(JreBundleTest, PlainRuntimeHomeGetsTheBundleLayout) {
  const std::string b = "Quvelta-Mac64JRE-00000000000-complete.plugin";
  // The home's folders go directly into the bundle folder, with no Contents level, so the
  // preparation has to create Contents/Home and Contents/MacOS itself.
  PutHome(b);
  std::string a = InitJREBundle(Path(b));
  EXPECT_EQ(Read(a + "/bin/java"), "java");
  EXPECT_EQ(LinkText(Path(b + "/Contents/Home")), a);
  EXPECT_EQ(LinkText(Path(b + "/Contents/MacOS/libjli.so")), a + "/lib/jli/libjli.so");
  EXPECT_EQ(Mode(a + "/lib/jspawnhelper"), 0755u);
  // The runtime is moved, not copied: no second bin folder remains at the top of the bundle.
  EXPECT_FALSE(fs::exists(Path(b + "/bin")));
}

// The same version installed again: the new runtime replaces the alias
// folder's old content whole.
TEST_F(JreBundleTest, ReinstallReplacesTheOldAlias) {
  const std::string b = "Quvelta-Mac64JRE-7-complete.plugin";
  Put("Quvelta-Mac64JRE-7-complete/bin/java", "old java", 0755);
  // A file the new runtime does not have; it would survive if the new content were merely merged
  // over the old.
  Put("Quvelta-Mac64JRE-7-complete/lib/stale.jar", "stale");
  PutHome(b + "/Contents/Home");
  Link("../Home/lib/jli/libjli.so", b + "/Contents/MacOS/libjli.so");

  testing::internal::CaptureStdout();
  std::string a = InitJREBundle(Path(b));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Read(a + "/bin/java"), "java");
  EXPECT_FALSE(fs::exists(a + "/lib/stale.jar"));
  EXPECT_EQ(LinkText(Path(b + "/Contents/Home")), a);
  EXPECT_EQ(log.find("[LNS] Failed"), std::string::npos) << log;

  // Without a runtime to move in, the old one stays.
  const std::string empty = "Quvelta-Mac64JRE-8-complete.plugin";
  Put("Quvelta-Mac64JRE-8-complete/bin/java", "old java", 0755);
  // Contents/Home exists but is empty, which must not count as a runtime that may replace the
  // alias.
  fs::create_directories(Path(empty + "/Contents/Home"));
  testing::internal::CaptureStdout();
  InitJREBundle(Path(empty));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Read(Path("Quvelta-Mac64JRE-8-complete/bin/java")), "old java");
}

// Every path below `root` with its content or link text, for telling
// whether a call changed anything.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> tree;
  // The iterator does not descend into linked folders by default, so a home link appears as one
  // entry and the alias content is listed only under its own path. Modes are not recorded.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (fs::is_symlink(e.symlink_status())) {
      tree[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (fs::is_regular_file(e.symlink_status())) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      tree[rel] = content.str();
    } else {
      tree[rel] = "dir";
    }
  }
  return tree;
}

// A second preparation of a prepared bundle, JRE or JDK layout, changes
// nothing: above all it never reaches through the home link into the
// alias folder and empties it.
TEST_F(JreBundleTest, PreparedBundleIsLeftAsItIs) {
  for (const bool jdk : {false, true}) {
    SCOPED_TRACE(jdk ? "JDK bundle" : "JRE bundle");
    const std::string b =
        jdk ? "Quvelta-JDK-2-complete.plugin" : "Quvelta-Mac64JRE-2-complete.plugin";
    PutHome(b + (jdk ? "/Contents/Home/jre" : "/Contents/Home"));
    Link(jdk ? "../Home/jre/lib/jli/libjli.so" : "../Home/lib/jli/libjli.so",
         b + "/Contents/MacOS/libjli.so");
    std::string a = InitJREBundle(Path(b));
    // Without this check a first call that did nothing would let the comparison below pass for the
    // wrong reason.
    ASSERT_EQ(Read(a + "/bin/java"), "java");
    // Taken between the two calls. It covers the whole root, so the second round also includes the
    // bundle left by the first.
    std::map<std::string, std::string> before = Snapshot(root_);

    testing::internal::CaptureStdout();
    EXPECT_EQ(InitJREBundle(Path(b)), a);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Snapshot(root_), before);
    EXPECT_NE(log.find("[OSX JRE] " + Path(b) + " is prepared already\n"), std::string::npos);
  }
}

// An alias folder that is a link (planted, or left by anything else) is
// replaced by the new runtime; what it pointed to is not touched.
TEST_F(JreBundleTest, AliasThatIsALinkIsReplacedNotFollowed) {
  Put("elsewhere/precious", "keep me");
  Link(Path("elsewhere"), "Quvelta-Mac64JRE-9-complete");
  const std::string b = "Quvelta-Mac64JRE-9-complete.plugin";
  PutHome(b + "/Contents/Home");
  Link("../Home/lib/jli/libjli.so", b + "/Contents/MacOS/libjli.so");

  std::string a = InitJREBundle(Path(b));
  // The status has to be that of the path itself; a following check would report the target's type
  // and miss a remaining link.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(a)));
  EXPECT_EQ(Read(a + "/bin/java"), "java");
  EXPECT_EQ(Read(Path("elsewhere/precious")), "keep me");
  // One entry means that just the original file is there: no runtime file was moved in through the
  // link.
  EXPECT_EQ(Snapshot(Path("elsewhere")).size(), 1u);
  // No intermediate home folder may be left in the bundle.
  EXPECT_FALSE(fs::exists(Path(b + "/Contents/.QuveltaNewHome")));
}

// Paths reach the file system as they are: nothing in them is interpreted.
TEST_F(JreBundleTest, PathsWithShellCharacters) {
  // Holds a quote, a command substitution, backquotes, a wildcard, a semicolon and spaces. If a
  // shell expanded the name, touch would create a file called pwned.
  const std::string b = "it's $(touch pwned) `x` *; a.plugin";
  PutHome(b + "/Contents/Home");
  Link("../Home/lib/jli/libjli.so", b + "/Contents/MacOS/lib jli");
  std::string a = InitJREBundle(Path(b));
  EXPECT_EQ(a, Path("it's $(touch pwned) `x` *; a"));
  EXPECT_EQ(Read(a + "/bin/java"), "java");
  EXPECT_EQ(Read(Path(b + "/Contents/MacOS/lib jli")), "jli");
  // The relative path checks the working directory, where such a command would most likely leave
  // its file; the next line checks the test's root.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(Path("pwned")));
}

// The path consists of the suffix alone, so no name remains for an alias folder, and the result is
// empty.
TEST_F(JreBundleTest, ShortPathTouchesNothing) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(InitJREBundle(".plugin"), "");
  testing::internal::GetCapturedStdout();
}

// The modes are set outright, not extended: adding execute bits to 0600 would give 0711, while
// 0755 is expected. For a missing runtime the path is still returned and the failure appears only
// in the log.
TEST_F(JreBundleTest, LocatorsSetModesAndAlwaysReturnThePath) {
  Put("jre/Contents/Home/bin/java", "java", 0600);
  Put("jre/Contents/Home/bin/unpack200", "up", 0600);
  testing::internal::CaptureStdout();
  EXPECT_EQ(LocateJava(Path("jre")), Path("jre/Contents/Home/bin/java"));
  EXPECT_EQ(LocateUnpack200(Path("jre")), Path("jre/Contents/Home/bin/unpack200"));
  EXPECT_EQ(LocateJava(Path("none")), Path("none/Contents/Home/bin/java"));
  EXPECT_EQ(LocateUnpack200(Path("none")), Path("none/Contents/Home/bin/unpack200"));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Mode(Path("jre/Contents/Home/bin/java")), 0755u);
  EXPECT_EQ(Mode(Path("jre/Contents/Home/bin/unpack200")), 0755u);
  EXPECT_NE(log.find("[Locating UP200] Result is " + Path("jre/Contents/Home/bin/unpack200")),
            std::string::npos);
  EXPECT_NE(log.find("Error setting java to executable! (No such file or directory)"),
            std::string::npos);
  EXPECT_NE(log.find("Error setting unpack200 to executable! (No such file or directory)"),
            std::string::npos);
}

// Each row combines the state of the override with that of the runtime's store, then checks the
// store's content, the leftover files and the log.
TEST_F(JreBundleTest, OverrideCACerts) {
  struct Case {
    const char* name;
    // With overrideIsFolder the override path exists but is a folder, which makes the copy fail
    // after the existence check has passed.
    bool override, overrideIsFolder, oldStore, securityFolder;
    const char* expected;  // content of the store afterwards, "" for none
    // Whether the log must report removing an old store. It is true only when an old store exists
    // and the copy succeeded.
    bool removalLine;
  };
  const Case cases[] = {
      {"no override", false, false, true, true, "old", false},
      {"replaces the old store", true, false, true, true, "new", true},
      {"no old store", true, false, false, true, "new", false},
      {"failed copy keeps the old store", true, true, true, true, "old", false},
      {"no security folder", true, false, false, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string jre = std::string("jre-") + c.name;
    const std::string store = Path(jre + "/lib/security/cacerts");
    const std::string override = Path(jre + "-cacerts");
    if (c.override && c.overrideIsFolder) fs::create_directories(override);
    if (c.override && !c.overrideIsFolder) Put(jre + "-cacerts", "new");
    if (c.securityFolder) fs::create_directories(Path(jre + "/lib/security"));
    if (c.oldStore) Put(jre + "/lib/security/cacerts", "old");

    testing::internal::CaptureStdout();
    OverrideCACerts(override, Path(jre));
    std::string log = testing::internal::GetCapturedStdout();

    if (*c.expected) {
      EXPECT_EQ(Read(store), c.expected);
    } else {
      // Without a security folder the override is not installed, and no store appears.
      EXPECT_FALSE(fs::exists(store));
    }
    // The new store must not remain under its temporary name, whether the copy succeeded or
    // failed.
    EXPECT_FALSE(fs::exists(store + ".new"));
    // Compares presence with the expected flag, so an unexpected removal line fails just as a
    // missing one does. The failed copy expects no such line: the old store may go only once its
    // replacement is ready.
    EXPECT_EQ(log.find("[Extractor] Removing old cacerts file\n") != std::string::npos,
              c.removalLine);
    if (c.removalLine) {
      EXPECT_NE(log.find("[Extractor] Result = 0\n"), std::string::npos);
    }
    if (!c.override) {
      EXPECT_NE(log.find("[Extractor] Override CACerts does not exist.\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qv
