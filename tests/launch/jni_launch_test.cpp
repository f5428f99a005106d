// The in-process JVM on the project's real runtime: where the library is
// looked for, the option array, and launches that succeed or must refuse.
// Every case that creates a JVM runs in a child process of its own (one JVM
// per process).
#include "launch/jni_launch.h"
#include "launch/jvm_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "common/process.h"
#include "platform/run_loop.h"
#include "tests/common/capture.h"
#include "tests/common/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

std::string RuntimeHome() {
  return Env("QV_TEST_RUNTIME") + "/Contents/Home";
}
std::string Jar(const char* name) {
  return Env("QV_TEST_JARS") + "/" + name;
}
Strings AppClassPath() {
  return {Jar("a.jar"), Jar("b.jar")};
}

class JNILaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(RuntimeHome() + "/lib/server/libjvm.so"))
        << "the build makes the runtime (QV_BUILD_RUNTIME)";
    ASSERT_TRUE(fs::exists(Jar("a.jar")));
  }

  // Links `relative` below `root` to the runtime's file `target`.
  void Link(const std::string& root, const std::string& relative, const std::string& target) {
    fs::path link = fs::path(root) / relative;
    fs::create_directories(link.parent_path());
    fs::create_symlink(RuntimeHome() + "/" + target, link);
  }

  testing::TempDir dir_;
};

TEST_F(JNILaunchTest, LoadJVMLibraryLooksInItsSixPlacesInOrder) {
  struct Case {
    Strings links;         // of the JVM library, below the folder
    const char* exported;  // a symbol only the expected library has; null: none loads
  } cases[] = {
      {{"lib/server/libjvm.so"}, "JNI_CreateJavaVM"},
      {{"Contents/Home/lib/server/libjvm.so"}, "JNI_CreateJavaVM"},
      {{"Contents/Home/jre/lib/server/libjvm.so"}, "JNI_CreateJavaVM"},
      {{}, nullptr},
      {{"lib/server/libjvm.dylib"}, nullptr},  // only the platform's suffix counts
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string root = dir_ / std::to_string(n++);
    fs::create_directories(root);
    for (const std::string& l : c.links) Link(root, l, "lib/server/libjvm.so");
    LibraryHandle h = LoadJVMLibrary(root);
    if (!c.exported) {
      EXPECT_EQ(h, nullptr) << root;
    } else {
      ASSERT_NE(h, nullptr) << root;
      EXPECT_NE(dlsym(h.get(), c.exported), nullptr);
    }
  }
  // The launcher library comes first in every one of its three places.
  for (const char* jli : {"lib/jli/libjli.so", "Contents/Home/lib/jli/libjli.so",
                          "Contents/Home/jre/lib/jli/libjli.so"}) {
    std::string root = dir_ / std::to_string(n++);
    Link(root, jli, "lib/libjli.so");
    Link(root, "lib/server/libjvm.so", "lib/server/libjvm.so");
    LibraryHandle h = LoadJVMLibrary(root);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(dlsym(h.get(), "JLI_Launch"), nullptr) << jli;
  }
}

TEST(BuildClassPathOption, JoinsEntries) {
  EXPECT_EQ(BuildClassPathOption({}), "");
  EXPECT_EQ(BuildClassPathOption({"/a"}), "-Djava.class.path=/a");
  EXPECT_EQ(BuildClassPathOption({"/a", "/b"}), "-Djava.class.path=/a:/b");
}

// Runs JNILaunch on a second thread, as both programs do, in a child
// process; its result becomes the child's exit status.
testing::Captured Launch(const std::string& className, const std::string& jrePath,
                         const Strings& jvmOptions, const Strings& classPath,
                         const Strings& appArgs) {
  return testing::CaptureInChild([&] {
    platform::InitMainThread();
    int result = -1;
    std::thread([&] {
      result = JNILaunch(className, jrePath, jvmOptions, classPath, appArgs);
    }).join();
    EndProcess(result);
  });
}

TEST_F(JNILaunchTest, RefusesBeforeAnyJVMIsCreated) {
  std::string jliOnly = dir_ / "jli-only";
  Link(jliOnly, "lib/jli/libjli.so", "lib/libjli.so");
  Strings cpPlus100(100, "-Dqv.pad=1");
  struct Case {
    std::string jre;
    Strings jvmOptions, classPath;
    std::string className;
    std::string line;
  } cases[] = {
      {dir_ / "nothing-here",
       {},
       {},
       "com.example.Main",
       "[JNILaunch] [ERROR] Unable to load JRE library!\n"},
      {jliOnly, {}, {}, "com.example.Main", "has no JNI_CreateJavaVM"},
      // 100 options plus the class path option do not fit the array.
      {RuntimeHome(), cpPlus100, {"/a"}, "com.example.Main", "Too many JVM options (101 > 100)"},
      {RuntimeHome(),
       {},
       {std::string(49990, 'c')},
       "com.example.Main",
       "Class path option too long"},
      {RuntimeHome(), {}, {}, std::string(1008, 'C'), "Class name too long"},
  };
  for (const Case& c : cases) {
    testing::Captured r = Launch(c.className, c.jre, c.jvmOptions, c.classPath, {});
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("JNI Option"), std::string::npos) << c.line;
  }
}

TEST_F(JNILaunchTest, RunsMainWithItsArgumentsAndOptions) {
  // 99 options beside the class path option: exactly what the array holds.
  Strings options(97, "-Dqv.pad=1");
  options.insert(options.begin(), "-Dqv.test=in-process");
  options.push_back("-Xmx64m");
  ASSERT_EQ(options.size(), 99u);
  testing::Captured r = Launch("com.example.Main", RuntimeHome(), options, AppClassPath(),
                               {"-v", "file.txt", "gr\xC3\xBC\xC3\x9F"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& line :
       {std::string("[JNILaunch] [pid="), std::string("[mainThread=0]"),
        "[JNILaunch] JNI Option 0=-Djava.class.path=" + Jar("a.jar") + ":" + Jar("b.jar") + "\n",
        std::string("[JNILaunch] JNI Option 99=-Xmx64m\n"),
        std::string("[JNILauncher] Searching for clazz com/example/Main\n"),
        std::string("[JNILauncher] Set argument 2 to gr\xC3\xBC\xC3\x9F\n"),
        std::string("args=[-v, file.txt, gr\xC3\xBC\xC3\x9F]\n"),
        "class.path=" + Jar("a.jar") + ":" + Jar("b.jar") + "\n",
        std::string("qv.test=in-process\n"), std::string("helper=b.jar\n"),
        std::string("[JNILauncher] Done!\n")}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  // DestroyJavaVM returns only after the application's last thread ended.
  EXPECT_LT(r.out.find("late thread done"), r.out.find("[JNILauncher] Done!"));
}

TEST_F(JNILaunchTest, UnicodeReachesJavaAsTheSameText) {
  // "ü😀": U+00FC and U+1F600, the latter a surrogate pair in Java (three
  // UTF-16 units in all). The property is an option the VM decodes itself,
  // in the locale's encoding on Linux (always UTF-8 on macOS).
  std::string savedLocale = Env("LC_ALL");
  setenv("LC_ALL", "C.UTF-8", 1);
  const std::string text = "\xC3\xBC\xF0\x9F\x98\x80";
  // The class itself comes from a folder named in the first plane (the
  // runtime's own class loader cannot decode a file URL beyond it).
  std::string jar = (dir_ / "\xC3\xBC\xE2\x82\xAC") + "/a.jar";
  fs::create_directories(fs::path(jar).parent_path());
  fs::copy_file(Jar("a.jar"), jar);
  testing::Captured r = Launch("com.example.Unicode", RuntimeHome(), {"-Dqv.text=" + text},
                               {jar, Jar("b.jar")}, {text, "a\xE2\x82\xAC", "\xF4\x8F\xBF\xBF"});
  setenv("LC_ALL", savedLocale.c_str(), 1);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* line : {"arg0=[fc 1f600]\n", "length0=3\n", "arg1=[61 20ac]\n",
                           "arg2=[10ffff]\n", "qv.text=[fc 1f600]\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
}

TEST_F(JNILaunchTest, OutcomesOfMainAndOfTheClass) {
  struct Case {
    std::string className;
    Strings jvmOptions;
    int status;
    std::string out, err;
  } cases[] = {
      // Slashed names work too; no arguments give an empty array.
      {"com/example/Main", {}, 0, "args=[]\n", ""},
      // An uncaught exception ends as under java: described by the thread's
      // handler, status 1.
      {"com.example.Thrower",
       {},
       1,
       "[JNILauncher] Done!\n",
       "Exception in thread \"main\" java.lang.IllegalStateException: thrown by the test "
       "application"},
      {"com.example.NoMain", {}, 1, "[JNILauncher] Searching for main method failed!\n", ""},
      {"com.example.Missing", {}, 1, "[JNILauncher] Searching for clazz failed!\n", ""},
      {"com.example.Exit3", {}, 3, "exiting with 3", ""},
      // Options the VM does not know are ignored.
      {"com.example.Hello",
       {"-XX:+NoSuchFlagAnywhere", "--no-such-option"},
       0,
       "Hello, world\n",
       ""},
  };
  for (const Case& c : cases) {
    testing::Captured r = Launch(c.className, RuntimeHome(), c.jvmOptions, AppClassPath(), {});
    EXPECT_EQ(r.status, c.status) << c.className << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.className << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.className << "\n" << r.err;
  }
}

namespace {

// The URL that java.io.File.toURI().toURL() gives an absolute path: what a
// URLClassLoader over the file reports. ASCII characters a URL path may not
// hold, a blank among them, are %-escaped; others stay as they are.
std::string FileUrl(const std::string& path) {
  static constexpr std::string_view kKept = "-._~/!$&'()*+,;=:@";
  std::string url = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c >= 0x80 ||
        kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      url += static_cast<char>(c);
    } else {
      char escaped[4];
      snprintf(escaped, sizeof escaped, "%%%02X", c);
      url += escaped;
    }
  }
  return url;
}

}  // namespace

// The first stage's loader defers working out its classes' permissions:
// it must still be a URLClassLoader over the stage's jar alone, beside the
// application's class path, whose classes get the permissions a plain
// URLClassLoader gives them, also when a security manager asks for them
// first (reading its own jar is the loader's grant, nothing else's).
TEST_F(JNILaunchTest, FirstStageLoaderIsAnIsolatedURLClassLoader) {
  std::string policy = dir_ / "stage.policy";
  std::ofstream(policy) << "grant codeBase \"file:" << Jar("a.jar")
                        << "\" { permission java.util.PropertyPermission \"user.home\", "
                           "\"read\"; };\n";
  struct Case {
    Strings stageArgs;
    Strings lines;
  } cases[] = {
      {{},
       {"urlLoader=true\n", "parent=platform\n", "urls=[" + FileUrl(Jar("a.jar")) + "]\n",
        "helper=hidden\n", "samePermissions=true\n",
        "(\"java.io.FilePermission\" \"" + Jar("a.jar") + "\" \"read\")"}},
      {{Jar("a.jar")}, {"readJar=allowed\n", "property=allowed\n", "passwd=denied\n"}},
  };
  for (const Case& c : cases) {
    testing::Captured r = testing::CaptureInChild([&] {
      platform::InitMainThread();
      int result = -1;
      std::thread([&] {
        FirstStage first{"com.example.StageReport", {Jar("a.jar")}, c.stageArgs, "", nullptr, ""};
        JNIOutcome outcome =
            JNILaunchStages("com.example.Main", RuntimeHome(), {"-Djava.security.policy=" + policy},
                            {Jar("b.jar")}, {}, &first);
        result = outcome.ran ? outcome.status : 9;
      }).join();
      EndProcess(result);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[JNILauncher] The first stage handed nothing over.\n"), std::string::npos)
        << r.out;
    for (const std::string& line : c.lines) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out << r.err;
    }
  }
}

TEST_F(JNILaunchTest, ASecondVMIsRefused) {
  // A process holds one VM in its life; creating another one fails, and so
  // does the launch.
  testing::Captured r = testing::CaptureInChild([&] {
    int first = JNILaunch("com.example.Hello", RuntimeHome(), {}, AppClassPath(), {});
    int second = JNILaunch("com.example.Hello", RuntimeHome(), {}, AppClassPath(), {});
    printf("results=%d,%d\n", first, second);
  });
  EXPECT_NE(r.out.find("results=0,1\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("[JNILauncher] Create Java VM Failed!\n"), std::string::npos);
}

}  // namespace
}  // namespace qv
