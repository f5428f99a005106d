// From javac to the running application, as a new user goes: a hello-world
// jar written on the spot becomes a bundle with one "packager wrap" (no
// component folder, no runtime prepared by hand), installs in the throwaway
// home, starts, and a second start extracts nothing; the same online, with
// the runtime published by "packager publish" and served by nginx. And
// every setting that would give an installer that cannot work is refused
// before anything is written, with a message that names the fix.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/nginx_server.h"
#include "tests/wrapper/app_project_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

// The program prints what the tests look for: the hello.who property (or "nobody" when it is not
// set), one line for each argument, and the runtime it runs on.
constexpr char kHello[] = R"(package com.example;

public class Hello {
  public static void main(String[] args) {
    System.out.println("Hello, " + System.getProperty("hello.who", "nobody") + "!");
    for (String a : args) System.out.println("arg=" + a);
    System.out.println("java.home=" + System.getProperty("java.home"));
  }
}
)";

// Each test starts from a project whose libs/hello.jar names com.example.Hello as its main class.
// The tests differ in how they make the bundle, and the two that succeed hand it to
// InstallThenJustRun for the same checks.
class OneCommandTest : public AppProjectTest {
 protected:
  void SetUp() override {
    AppProjectTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the project
    // would still be built here.
    if (IsSkipped()) return;
    MakeProject("src/com/example/Hello.java", kHello, "com.example.Hello");
  }

  // Runs the bundle twice: the first run installs and starts the
  // application, the second only starts it.
  void InstallThenJustRun(const std::string& bundle) {
    std::string program = work_ + "/" + bundle + "/Contents/MacOS/Hello";
    RunResult first = Run(program, {});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_TRUE(Contains(first.out, "Hello, world!\n")) << first.out;
    // This log line is the sign of an extraction: it must be in the first run's output and missing
    // from the second's.
    EXPECT_TRUE(Contains(first.out, "[Unarchiver] [START]")) << first.out;
    EXPECT_TRUE(Contains(first.out, "arg=two words\n")) << first.out;
    std::string master = MasterFolderOf("Hello");
    // The application prints its own java.home, so comparing it with this folder proves that it
    // runs on the runtime the wrapper installed and not on another one of the machine.
    std::string jre = master + "/Quvelta-Mac64JRE-17-complete";
    EXPECT_TRUE(Contains(first.out, "java.home=" + jre + "\n")) << first.out;
    // A plain jlink image: the module image and no rt.jar.
    EXPECT_TRUE(Exists(jre + "/lib/modules"));
    EXPECT_FALSE(Exists(jre + "/lib/rt.jar"));

    // The same program with nothing removed in between: it must find the finished folders of the
    // first run and go straight to the application.
    RunResult second = Run(program, {});
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_TRUE(Contains(second.out, "Hello, world!\n")) << second.out;
    EXPECT_FALSE(Contains(second.out, "[Unarchiver] [START]")) << "extracted again:\n"
                                                               << second.out;
    EXPECT_FALSE(Contains(second.out, "broken")) << second.out;

    // A launcher made with its defaults finds the runtime the wrapper
    // installed.
    Must(Packager(), {"launcher", "--app-name", "Hello", "--out", "dist/hello-launcher"});
    // Only a class path and a class name are given here, with no -Dhello.who, so the greeting
    // falls back to "nobody". That also tells this start apart from one that goes through the
    // wrapper's own settings.
    RunResult launched =
        Run(work_ + "/dist/hello-launcher",
            {"-cp", master + "/Quvelta-Hello-1-complete/hello.jar", "com.example.Hello"});
    EXPECT_EQ(launched.status, 0) << launched.out << launched.err;
    EXPECT_TRUE(Contains(launched.out, "Hello, nobody!\n")) << launched.out;
  }
};

// The settings shared by the wraps. The Java option and the argument both come back in the
// application's output; "two words" must stay one argument, printed as "arg=two words", through
// every step from here to main.
const std::vector<std::string> kAppArgs = {
    "--input",       "libs",     "--main-jar", "hello.jar", "--app-name",    "Hello",
    "--app-version", "1",        "--key",      "app.key",   "--java-option", "-Dhello.who=world",
    "--arguments",   "two words"};

// The extra options go last, so a case can give an option of kAppArgs a second time and expect the
// later value to count: with "--app-name Hello-World" the packager sees both names and must
// complain about the second. An option cannot be taken away like this, which is why some cases
// below spell out their whole command.
std::vector<std::string> Wrap(std::vector<std::string> extra) {
  std::vector<std::string> args = {"wrap"};
  args.insert(args.end(), kAppArgs.begin(), kAppArgs.end());
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST_F(OneCommandTest, HelloWorldJarInstallsAndStartsFromOneCommand) {
  RunResult made = Run(Packager(), Wrap({"--out", "dist/Hello.app"}));
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  // The whole standard output is compared: one result line, with all progress on standard error.
  EXPECT_EQ(made.out, "packager wrap: wrote dist/Hello.app (offline wrapper of Hello version 1)\n");
  // Standard error is no terminal here: one line per step.
  EXPECT_TRUE(Contains(made.err, "packager wrap: making the runtime with jlink")) << made.err;
  EXPECT_TRUE(Contains(made.err, "packager wrap: compressing the runtime (")) << made.err;
  // No --bundle-id was given, so the identifier is made from the application name.
  std::string plist = ReadFile(work_ + "/dist/Hello.app/Contents/Info.plist");
  EXPECT_TRUE(Contains(plist, "<string>com.quvelta.Hello</string>")) << plist;
  InstallThenJustRun("dist/Hello.app");
}

TEST_F(OneCommandTest, OnlineVariantThroughPublishAndNginx) {
  // Publishes the application with its runtime into www, which the server below hands out. With
  // --quiet a good run must leave standard error empty.
  RunResult published =
      Run(Packager(), {"publish", "--input", "libs", "--main-jar", "hello.jar", "--key", "app.key",
                       "--out", "www", "--quiet", "--preset", "0"});
  ASSERT_EQ(published.status, 0) << published.out << published.err;
  EXPECT_EQ(published.err, "") << "--quiet";
  EXPECT_EQ(ReadFile(work_ + "/www/Quvelta-Mac64JRE-version.txt"), "17\n");
  fs::create_directories(work_ + "/nginx");
  // The server lives until the end of the test, as the installation at the end fetches from it.
  testsupport::NginxServer nginx(work_ + "/www", work_ + "/nginx");
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  // The URL goes to --update-url without a slash at its end.
  std::string url = nginx.Url("");
  while (!url.empty() && url.back() == '/') url.pop_back();
  // --skip-system-jre goes with the java.home check in InstallThenJustRun, which accepts nothing
  // but the installed runtime.
  RunResult made =
      Run(Packager(),
          Wrap({"--online", "--update-url", url, "--skip-system-jre", "--out", "dist/Hello.app"}));
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_TRUE(Contains(made.out, "(online wrapper of Hello version 1)")) << made.out;
  InstallThenJustRun("dist/Hello.app");
}

TEST_F(OneCommandTest, SettingsThatGiveAFailingInstallerAreRefusedBeforeAnythingIsWritten) {
  Must(JdkTool("jar"), {"--create", "--file", "libs/nomain.jar", "-C", "classes", "."});
  fs::create_directories(work_ + "/component");
  for (const char* name : {"lzma64", "nativesplash.png", "QuveltaLaunch"}) {
    std::ofstream(work_ + "/component/" + name) << "x";
  }
  std::ofstream(work_ + "/junk.p2.l2") << "not an archive\n";
  fs::create_directories(work_ + "/notaruntime/bin");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"main class not in the jar",
       Wrap({"--main-class", "com.example.Missing", "--out", "dist/X.app"}), 1,
       "the main class com.example.Missing is not in hello.jar: give --main-class"},
      {"jar without Main-Class",
       {"wrap", "--input", "libs", "--main-jar", "nomain.jar", "--app-name", "Hello",
        "--app-version", "1", "--key", "app.key", "--out", "dist/X.app"},
       1,
       "nomain.jar names no Main-Class in its manifest: give --main-class"},
      {"main jar outside the input", Wrap({"--main-jar", "../junk.p2.l2", "--out", "dist/X.app"}),
       1, "give --main-jar the jar's name inside the --input folder"},
      {"application name with '-'", Wrap({"--app-name", "Hello-World", "--out", "dist/X.app"}), 1,
       "give --app-name a name without '-'"},
      {"runtime name with '-'", Wrap({"--jre-name", "My-JRE", "--out", "dist/X.app"}), 1,
       "give --jre-name a name without '-'"},
      {"unknown install type", Wrap({"--install-type", "everyone", "--out", "dist/X.app"}), 1,
       "unknown install type 'everyone': use perm_user"},
      {"runtime file that is no archive", Wrap({"--runtime", "junk.p2.l2", "--out", "dist/X.app"}),
       1, "is not a runtime archive"},
      {"runtime folder without bin/java", Wrap({"--runtime", "notaruntime", "--out", "dist/X.app"}),
       1, "no Contents/Home/bin/java"},
      {"online wrapper without a key",
       {"wrap", "--component", "component", "--component-version", "1", "--app-name", "Hello",
        "--out", "dist/X.app"},
       1,
       "give --key"},
      {"bundle identifier", Wrap({"--bundle-id", "Tom's App", "--out", "dist/X.app"}), 1,
       "is not a reverse-DNS name"},
      {"splash that is not a PNG", Wrap({"--splash", "junk.p2.l2", "--out", "dist/X.app"}), 1,
       "the splash image junk.p2.l2 is not a PNG file"},
      {"class path entry that does not exist",
       Wrap({"--class-path", "../missing.jar", "--out", "dist/X.app"}), 1,
       "the --class-path entry ../missing.jar does not exist"},
      {"native library that does not exist",
       Wrap({"--native=lib/libgone.so", "--out", "dist/X.app"}), 1,
       "the --native entry lib/libgone.so does not exist"},
      {"a value for a switch", Wrap({"--quiet=yes", "--out", "dist/X.app"}), 2,
       "--quiet takes no value"},
      {"cache and no cache",
       Wrap({"--runtime-cache", "c", "--no-runtime-cache", "--out", "dist/X.app"}), 2,
       "--runtime-cache and --no-runtime-cache exclude each other"},
      {"no JDK", Wrap({"--jdk", "/nonexistent", "--out", "dist/X.app"}), 1,
       "/nonexistent is not a JDK (no bin/jlink)"},
      {"--online without an update URL", Wrap({"--online", "--out", "dist/X.app"}), 2,
       "--online needs --update-url"},
      {"missing --out", Wrap({}), 2, "missing --out: NAME.app"},
      {"missing --key",
       {"wrap", "--input", "libs", "--main-jar", "hello.jar", "--app-name", "Hello",
        "--app-version", "1", "--out", "dist/X.app"},
       2,
       "missing --key"},
      {"unknown option at the end", Wrap({"--out", "dist/X.app", "--bogus"}), 2,
       "unknown option '--bogus'"},
      {"option without its value", Wrap({"--out"}), 2, "--out needs a value"},
      {"launcher install type",
       {"launcher", "--app-name", "Hello", "--install-type", "bogus", "--out", "dist/launcher"},
       1,
       "unknown install type 'bogus'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(Packager(), c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_FALSE(Exists(work_ + "/dist")) << "nothing is written";
  }
}

// What needs no jlink is refused before it: the packager ends without a
// runtime step, with the fix in its message, and leaves nothing at --out nor
// in its temporary folder.
TEST_F(OneCommandTest, CheapRefusalsComeBeforeTheRuntimeIsMade) {
  std::ofstream(work_ + "/plain") << "a file\n";
  std::string key = ReadFile(work_ + "/app.key");
  std::ofstream(work_ + "/damaged.key") << key.substr(0, key.size() / 2) << "\n"
                                        << key.substr(key.size() / 2 + 40);
  fs::create_directories(work_ + "/tmp");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
    std::string out;  // what must not appear
  };
  const Case cases[] = {
      {"dotted version", Wrap({"--app-version", "1.2.3", "--out", "dist/X.app"}),
       "--app-version takes an ordered whole number (1, 2, ... or 10203 for 1.2.3", "dist"},
      {"empty version", Wrap({"--app-version=", "--out", "dist/X.app"}),
       "not an empty version: give --app-version 1", "dist"},
      {"plain file at --out", Wrap({"--out", "plain"}),
       "plain exists and is not an application bundle; not replacing it: remove it", "dist"},
      {"--out below a plain file", Wrap({"--out", "plain/X.app"}),
       "is not a folder; give --out a path in a folder you can write", "dist"},
      {"--out in a folder that cannot be written", Wrap({"--out", "/proc/X.app"}),
       "the folder /proc cannot be written", "/proc/X.app"},
      {"damaged key", Wrap({"--key", "damaged.key", "--out", "dist/X.app"}), "damaged.key", "dist"},
      {"missing input", Wrap({"--input", "nowhere", "--out", "dist/X.app"}), "nowhere", "dist"},
      {"icon that is not a PNG", Wrap({"--icon", "plain", "--out", "dist/X.app"}),
       "the icon plain is not a PNG file: give --icon a square PNG image", "dist"},
      {"icon that is not there", Wrap({"--icon", "none.png", "--out", "dist/X.app"}),
       "cannot read the icon none.png", "dist"},
      {"display version of four parts",
       Wrap({"--display-version", "1.2.3.4", "--out", "dist/X.app"}),
       "--display-version takes one to three whole numbers separated by '.' (such as 1.2.3)",
       "dist"},
      {"display version with words", Wrap({"--display-version", "2.0 beta", "--out", "dist/X.app"}),
       "not '2.0 beta'", "dist"},
      {"copyright of two lines", Wrap({"--copyright", "a\nb", "--out", "dist/X.app"}),
       "--copyright takes one line without control characters", "dist"},
      {"file association without a role",
       Wrap({"--file-association", "hello:application/x-hello:Hello", "--out", "dist/X.app"}),
       "--file-association takes EXT:MIME:ROLE:DESCRIPTION", "dist"},
      {"file association with an unknown role",
       Wrap({"--file-association", "hello:application/x-hello:Owner:Hello", "--out", "dist/X.app"}),
       "the role 'Owner' of --file-association", "dist"},
      {"file association with a bad MIME type",
       Wrap({"--file-association", "hello:hello:Editor:Hello", "--out", "dist/X.app"}),
       "the MIME type 'hello' of --file-association", "dist"},
      {"URL scheme with its colon", Wrap({"--url-scheme", "hello:", "--out", "dist/X.app"}),
       "--url-scheme takes a scheme name without ':'", "dist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.cwd = work_;
    options.env = {"TMPDIR=" + work_ + "/tmp"};
    RunResult r = RunProgram(Packager(), c.args, options);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_FALSE(Contains(r.err, "making the runtime")) << r.err;
    EXPECT_FALSE(Exists(c.out.front() == '/' ? c.out : work_ + "/" + c.out));
    EXPECT_TRUE(fs::is_empty(work_ + "/tmp"));
  }
  EXPECT_EQ(ReadFile(work_ + "/plain"), "a file\n");
}

// Asking for help is no error: the text goes to standard output and the status is 0.
TEST_F(OneCommandTest, HelpExplainsEachCommand) {
  for (const char* command :
       {"wrap", "publish", "extract", "archive", "keygen", "launcher", "launchfile", "hash"}) {
    SCOPED_TRACE(command);
    RunResult r = Run(Packager(), {command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Contains(r.out, std::string("usage: packager ") + command)) << r.out;
    EXPECT_TRUE(Contains(r.out, "Example:\n")) << r.out;
  }
  // The help of wrap must also name its parts, the install types and the default runtime name.
  RunResult wrap = Run(Packager(), {"wrap", "--help"});
  for (const char* part : {"the component", "the runtime", "the application", "perm_user",
                           "perm_all", "Mac64JRE", "every core"}) {
    EXPECT_TRUE(Contains(wrap.out, part)) << part;
  }
}

}  // namespace
}  // namespace qv::wrappertest
