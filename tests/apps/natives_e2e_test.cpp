// An application with a JNI library of its own: Debian's RXTX (the jar in
// /usr/share/java, its librxtxSerial.so in /usr/lib/jni) behind a small
// main jar whose manifest names the jar by its absolute path, as Debian's
// applications do. The bundle carries the library only when the packager
// is told so, and its starts never take the machine's copy: without it
// the library is missing even where /usr/lib/jni holds one, and with it the
// start loads the bundle's copy from the installed version folder while
// the system's JNI folders are hidden (an empty tmpfs over each, in a mount
// namespace of its own), in-process and spawned alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/apps/app_fixture.h"

namespace qv::apptest {
namespace {

namespace fs = std::filesystem;
using namespace wrappertest;

constexpr char kRxtxJar[] = "/usr/share/java/RXTXcomm.jar";
constexpr char kRxtxLibrary[] = "/usr/lib/jni/librxtxSerial.so";
constexpr char kJdk[] = "/usr/lib/jvm/java-17-openjdk-amd64/bin/";

// Prints its library path and a resource of the class path folder conf/,
// loads RXTX's library through the class that loads it, and names every
// file of it the process maps; status 3 when the library is not found.
constexpr char kSerialJava[] = R"(
public class Serial {
  public static void main(String[] args) throws Exception {
    System.out.println("library path: [" + System.getProperty("java.library.path") + "]");
    java.net.URL conf = Serial.class.getResource("/serial.properties");
    System.out.println("resource: " + (conf == null ? "none" : java.nio.file.Paths.get(conf.toURI())));
    try {
      System.out.println("native version: " + gnu.io.RXTXVersion.nativeGetVersion());
    } catch (UnsatisfiedLinkError e) {
      System.out.println("no native library: " + e.getMessage());
      System.exit(3);
    }
    for (String line : java.nio.file.Files.readAllLines(java.nio.file.Paths.get("/proc/self/maps"))) {
      if (line.contains("librxtx")) System.out.println("mapped: " + line.substring(line.indexOf('/')));
    }
  }
}
)";

class NativesTest : public AppTest {
 protected:
  // The input: serial.jar, compiled here, naming RXTX's jar by its
  // absolute path and the folder conf/ beside it.
  void MakeInput() {
    std::string src = work_ + "/src";
    fs::create_directories(src);
    std::ofstream(src + "/Serial.java") << kSerialJava;
    std::ofstream(src + "/manifest.txt")
        << "Main-Class: Serial\nClass-Path: " << kRxtxJar << " conf/\n";
    fs::create_directories(Input() + "/conf");
    std::ofstream(Input() + "/conf/serial.properties") << "port=none\n";
    RunOptions options;
    options.cwd = src;
    RunResult built = RunProgram(std::string(kJdk) + "javac",
                                 {"-cp", kRxtxJar, "-d", "classes", "Serial.java"}, options);
    ASSERT_EQ(built.status, 0) << built.err;
    RunResult jar = RunProgram(std::string(kJdk) + "jar",
                               {"--create", "--file", Input() + "/serial.jar", "--manifest",
                                "manifest.txt", "-C", "classes", "."},
                               options);
    ASSERT_EQ(jar.status, 0) << jar.err;
  }

  RunResult Start(const AppRecipe& app, bool hideSystemNatives) {
    std::string program = work_ + "/dist/" + app.name + ".app/Contents/MacOS/" + app.name;
    RunOptions options;
    options.cwd = work_;
    options.timeoutSeconds = 120;
    std::vector<std::string> args;
    if (hideSystemNatives) HideSystemNatives(program, args);
    return RunProgram(program, args, options, MasterFolderOf(app.name));
  }
};

TEST_F(NativesTest, BundleStartsWithItsOwnNativesAndNeverTheSystems) {
  ASSERT_TRUE(wrappertest::Exists(kRxtxJar) && wrappertest::Exists(kRxtxLibrary))
      << "apt-get install librxtx-java";
  MakeInput();
  AppRecipe app;
  app.name = "Serial";
  app.mainJar = "serial.jar";
  app.mainClass = "Serial";

  // Without --native the packager tells what is missing, and the start
  // does not find the machine's copy.
  ASSERT_GT(Wrap(app), 0);
  std::string warned = wrappertest::ReadFile(output_ + "/wrap.err");
  EXPECT_TRUE(wrappertest::Contains(warned, "loads the native library 'rxtxSerial'")) << warned;
  EXPECT_TRUE(
      wrappertest::Contains(warned, "copied into the bundle as external" + std::string(kRxtxJar)))
      << warned;
  RunResult lacking = Start(app, false);
  EXPECT_EQ(lacking.status, 3) << lacking.out << lacking.err;
  EXPECT_TRUE(wrappertest::Contains(lacking.out, "no native library: no rxtxSerial"))
      << lacking.out;
  EXPECT_TRUE(wrappertest::Contains(lacking.out, "library path: []")) << lacking.out;
  // The folder's resource is found (in the version folder, or in the view
  // of it that class data may give the JVM).
  EXPECT_TRUE(wrappertest::Contains(lacking.out, "/conf/serial.properties\n") &&
              !wrappertest::Contains(lacking.out, "resource: none"))
      << lacking.out;

  // The launcher's start runs on the same runtime: no system folders either.
  RunOptions options;
  options.cwd = work_;
  const char* build = getenv("QV_BUILD_DIR");
  RunResult made = RunProgram(std::string(build ? build : ".") + "/packager/packager",
                              {"launcher", "--app-name", app.name, "--out", "launcher"}, options);
  ASSERT_EQ(made.status, 0) << made.err;
  std::string classPath = AppDir(app) + "/serial.jar:" + AppDir(app) + "/external" + kRxtxJar;
  RunResult launched = RunProgram(work_ + "/launcher", {"-cp", classPath, "Serial"}, options);
  EXPECT_EQ(launched.status, 3) << launched.out << launched.err;
  EXPECT_TRUE(wrappertest::Contains(launched.out, "library path: []")) << launched.out;

  // With it, a fresh install loads the bundle's copy, the system's hidden.
  wrappertest::ClearLibrary();
  app.natives = {kRxtxLibrary};
  ASSERT_GT(Wrap(app), 0);
  RunResult started = Start(app, true);
  std::string library = AppDir(app) + "/external" + kRxtxLibrary;
  EXPECT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_FALSE(wrappertest::Contains(started.out, "[Extractor] Attempting spawn launch"))
      << "in-process\n"
      << started.out;
  EXPECT_TRUE(wrappertest::Contains(started.out, "system natives: 0\n")) << started.out;
  EXPECT_TRUE(wrappertest::Contains(started.out, "native version: ")) << started.out;
  EXPECT_TRUE(wrappertest::Contains(started.out, "library path: [" + AppDir(app) + "/external" +
                                                     fs::path(kRxtxLibrary).parent_path().string() +
                                                     "]"))
      << started.out;
  EXPECT_TRUE(wrappertest::Contains(started.out, "mapped: " + library + "\n")) << started.out;
  // Spawned (the dynamic property force_spawn), the application's java
  // gets the same.
  wrappertest::ClearLibrary();
  app.params = {"force_spawn=true"};
  ASSERT_GT(Wrap(app), 0);
  RunResult spawned = Start(app, true);
  EXPECT_EQ(spawned.status, 0) << spawned.out << spawned.err;
  EXPECT_TRUE(wrappertest::Contains(spawned.out, "[Extractor] Attempting spawn launch"))
      << spawned.out;
  EXPECT_TRUE(wrappertest::Contains(spawned.out, "mapped: " + library + "\n")) << spawned.out;

  for (std::string line : {"system natives: ", "library path: ", "mapped: "}) {
    size_t at = started.out.find(line);
    if (at != std::string::npos) {
      Figure(line.substr(0, line.size() - 2),
             started.out.substr(at + line.size(), started.out.find('\n', at) - at - line.size()));
    }
  }
}

}  // namespace
}  // namespace qv::apptest
