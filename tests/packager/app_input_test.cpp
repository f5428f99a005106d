// The application as the packager takes it from an input folder, with jars
// made on the spot by the JDK's javac and jar: the manifest read as the JVM
// reads it, the class path rule, the copy of the input, the module set and
// the component folder.
#include "packager/input/app_input.h"
#include "packager/input/app_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "launch/launch_file.h"
#include "packager/input/input_tree.h"
#include "packager/input/splash_image.h"
#include "packager/jdk/jdk.h"
#include "packager/runtime/runtime_image.h"
#include "packager/support/tool_paths.h"
#include "tests/common/temp_dir.h"

namespace qv::packager {
namespace {

namespace fs = std::filesystem;

// SetUpTestSuite hands this path to FindJdk, and the classes and jars are then built with the
// tools of the JDK found there, so the suite cannot set itself up on a machine without it.
constexpr char kJdkHome[] = "/usr/lib/jvm/java-17-openjdk-amd64";

// Makes the missing parent folders first, because an ofstream does not create them. Content
// already at `path` is replaced, and binary mode writes the bytes as given.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened gives an empty string rather than a failure, so a test that depends
// on the file being there checks that separately.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Puts one blank between items, based on whether anything has been written yet. An empty first
// item therefore leaves no trace: {"", "a"} gives "a". Use it just where a leading empty entry
// does not matter; the library path check writes its own loop for that reason.
std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : " ") + i;
  return out;
}

// The compiled classes and the JDK are static and shared by the suite, since running javac is
// slow. The folder, the input path and the jar counter belong to the fixture object, which
// googletest makes anew for each test, so no test sees the input of another.
class AppInputTest : public ::testing::Test {
 protected:
  // Classes compiled once: com.example.Hello (main), com.example.Lib and
  // com.example.Scripted (uses javax.script), each in a folder of its own.
  static void SetUpTestSuite() {
    // The jar reader is the built packager's.
    const char* build = getenv("QV_BUILD_DIR");
    // Without QV_BUILD_DIR the packager is looked for below the current folder, as
    // ./packager/packager.
    UsePackagerProgram(std::string(build ? build : ".") + "/packager/packager");
    classes_ = new testing::TempDir();
    std::string error;
    ASSERT_TRUE(FindJdk(kJdkHome, jdk_, error)) << error;
    std::string root = classes_->path();
    WriteFile(root + "/src/Hello.java",
              "package com.example; public class Hello { public static void main(String[] a) "
              "{ System.out.println(\"hello\"); } }");
    WriteFile(root + "/src/Lib.java", "package com.example; public class Lib {}");
    WriteFile(root + "/src/Native.java",
              "package com.example; public class Native { static { System.loadLibrary(\"foo\"); "
              "} public static void more() { System.loadLibrary(\"bar\"); "
              "Runtime.getRuntime().loadLibrary(\"zip\"); } }");
    WriteFile(root + "/src/Scripted.java",
              "package com.example; public class Scripted { public static Object engines() { "
              "return new javax.script.ScriptEngineManager().getEngineFactories(); } }");
    // Each class goes into a folder named after it, with com/example below, so that Jar can pick
    // classes by that name and a jar holds no class it was not given.
    for (const char* name : {"Hello", "Lib", "Scripted", "Native"}) {
      // The -J prefix passes the option on to the JVM that runs javac; it keeps that JVM from
      // leaving a performance data file in the system's temporary folder.
      Must({JdkTool(jdk_, "javac"), "-J-XX:-UsePerfData", "-d", root + "/" + name,
            root + "/src/" + name + ".java"});
    }
  }
  static void TearDownTestSuite() { delete classes_; }

  // Sets the path and creates nothing. The input folder appears with the first Jar or WriteFile
  // call below it.
  void SetUp() override { input_ = dir_.path() + "/input"; }

  // Runs a tool that has to succeed. ASSERT_TRUE returns from this function alone: the failure is
  // recorded with the tool's error, but the caller goes on with its next line.
  static void Must(const std::vector<std::string>& argv) {
    std::string output, error;
    ASSERT_TRUE(RunTool(argv, "", output, error)) << error;
  }

  // A jar at `path` (below the input folder) with the manifest lines and
  // the classes of the named folders; "versions/11:Hello" puts Hello's
  // classes below META-INF/versions/11 only.
  void Jar(const std::string& path, const std::string& manifest,
           const std::vector<std::string>& classes) {
    // A new tree for each jar, counted by jars_, keeps the classes of an earlier jar out of this
    // one, also when a test builds hello.jar several times.
    std::string tree = dir_.path() + "/tree-" + std::to_string(jars_++);
    fs::create_directories(tree);
    for (const std::string& c : classes) {
      // For "versions/11:Hello" the colon is at 11: substr(12) takes the classes from the Hello
      // folder, and substr(0, 11) puts them below META-INF/versions/11. Without a colon the whole
      // word is the class folder and the target is the root of the tree.
      size_t colon = c.find(':');
      std::string from =
          classes_->path() + "/" + c.substr(colon == std::string::npos ? 0 : colon + 1);
      std::string to = colon == std::string::npos ? tree : tree + "/META-INF/" + c.substr(0, colon);
      fs::create_directories(to);
      // Copies the contents of the folder, not the folder itself, so several classes merge into
      // one com/example.
      fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    // The manifest lies beside the tree, not in it, so that "-C tree ." does not pack it as an
    // ordinary entry. Its text must end with a newline, because the jar tool does not take a last
    // line without one.
    WriteFile(tree + ".mf", manifest);
    // `path` may climb out of the input folder: "../share/x.jar" lands in share beside it, which
    // is how the tests make jars outside the input.
    fs::create_directories(fs::path(input_ + "/" + path).parent_path());
    Must({JdkTool(jdk_, "jar"), "-J-XX:-UsePerfData", "--create", "--file", input_ + "/" + path,
          "--manifest", tree + ".mf", "-C", tree, "."});
  }

  // Points the input at this test's folder and names hello.jar unless the test chose another main
  // jar. `input` is changed, and the check itself fills in mainClass when the manifest supplies
  // it, so a test that uses the same AppInput twice carries those values over.
  bool Check(AppInput& input, AppLayout& layout, std::string& error) {
    input.inputFolder = input_;
    if (input.mainJar.empty()) input.mainJar = "hello.jar";
    return CheckAppInput(jdk_, input, layout, error);
  }

  // A pointer, because the folder has to outlive the fixture objects and go away in
  // TearDownTestSuite.
  static testing::TempDir* classes_;
  static Jdk jdk_;
  testing::TempDir dir_;
  std::string input_;
  int jars_ = 0;
};

testing::TempDir* AppInputTest::classes_ = nullptr;
Jdk AppInputTest::jdk_;

// --------------------------------------------------------------- manifest

TEST_F(AppInputTest, ManifestIsReadAsTheJvmReadsIt) {
  struct Case {
    const char* name;
    std::string manifest;
    std::vector<std::string> classes;
    std::string mainClass;  // found; empty: refused with `error`
    std::string error;
  };
  // In the second row the newline and the one blank after it are dropped, so "com.exam" and
  // "ple.Hello" join to com.example.Hello. The third and fourth rows hold the same classes and
  // differ in the Multi-Release line alone, which decides whether META-INF/versions/11 counts.
  const Case cases[] = {
      {"attribute names in any case",
       "main-class: com.example.Hello\n",
       {"Hello"},
       "com.example.Hello",
       ""},
      {"continuation line",
       "Main-Class: com.exam\n ple.Hello\n",
       {"Hello"},
       "com.example.Hello",
       ""},
      {"multi-release main class only below META-INF/versions/11",
       "Multi-Release: true\nMain-Class: com.example.Hello\n",
       {"Lib", "versions/11:Hello"},
       "com.example.Hello",
       ""},
      {"versioned class of a jar that is not multi-release",
       "Main-Class: com.example.Hello\n",
       {"Lib", "versions/11:Hello"},
       "",
       "the main class com.example.Hello is not in hello.jar: give --main-class"},
      {"no Main-Class",
       "Created-By: test\n",
       {"Hello"},
       "",
       "hello.jar names no Main-Class in its manifest: give --main-class"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the input of the round before, so that the verdict rests on this row's jar alone.
    fs::remove_all(input_);
    Jar("hello.jar", c.manifest, c.classes);
    AppInput input;
    AppLayout layout;
    std::string error;
    bool ok = Check(input, layout, error);
    // An expected main class means acceptance; an empty one means refusal, and then the error text
    // is compared instead.
    EXPECT_EQ(ok, !c.mainClass.empty()) << error;
    if (ok) {
      EXPECT_EQ(input.mainClass, c.mainClass);
    } else {
      EXPECT_TRUE(Contains(error, c.error)) << error;
    }
  }
}

TEST_F(AppInputTest, ClassPathAttributeIsTakenAsTheJvmTakesIt) {
  // hello.jar names lib/b.jar, which names lib/c.jar: each right after the
  // jar that names it, ahead of a.jar, whatever the byte order says. What
  // lies outside the input and exists is copied in (share/x.jar names
  // y.jar beside it); what names nothing is left out, as the JVM does.
  std::string share = dir_.path() + "/share";
  // A Class-Path entry is a URL: a blank of the checkout's path is %20 there.
  std::string shareUrl;
  // Goes through the path character by character and changes blanks alone: "/a b" becomes
  // "/a%20b". An unescaped blank would split the entry in two, as Class-Path separates its entries
  // with blanks.
  for (char c : share) shareUrl += c == ' ' ? std::string("%20") : std::string(1, c);
  // y.jar is found beside x.jar, not beside hello.jar, since an entry is resolved against the jar
  // that names it. gone.jar exists nowhere.
  Jar("../share/x.jar", "Class-Path: y.jar gone.jar\n", {"Lib"});
  Jar("../share/y.jar", "Created-By: test\n", {"Lib"});
  Jar("../outside.jar", "Created-By: test\n", {"Lib"});
  // The file exists but is no zip, so the entry is turned down for its content and not for being
  // absent.
  WriteFile(share + "/broken.jar", "not a zip");
  fs::create_directories(share + "/classes");
  // The entries mix the kinds the class path rule tells apart: files inside and outside the input,
  // a web address, a missing file and folders. The trailing '/' decides what an entry asks for, so
  // "lib/" is a folder to take while "lib" and "hello.jar/" do not match what is there.
  Jar("hello.jar",
      "Main-Class: com.example.Hello\nClass-Path: lib/b.jar ../outside.jar " + shareUrl +
          "/x.jar http://example.com/y.jar missing.jar lib/ lib hello.jar/ " + shareUrl +
          "/classes/ ../ " + shareUrl + "/broken.jar\n",
      {"Hello"});
  // Comes before hello.jar in byte order and is named by no manifest, so it belongs at the end of
  // the class path.
  Jar("a.jar", "Created-By: test\n", {"Lib"});
  // c.jar resolves to lib/c.jar, and ../hello.jar leads back to the main jar. That closes a
  // circle, which must not add hello.jar a second time.
  Jar("lib/b.jar", "Class-Path: c.jar ../hello.jar\n", {"Lib"});
  Jar("lib/c.jar", "Class-Path: missing.jar\n", {"Lib"});
  AppInput input;
  AppLayout layout;
  std::string error;
  ASSERT_TRUE(Check(input, layout, error)) << error;
  // The whole path of the source follows "external", so /t/share/y.jar would become
  // external/t/share/y.jar. Files with the same name from different folders stay apart that way.
  std::string out = "external" + dir_.path();
  // Follows the manifests depth first: hello.jar, its entry lib/b.jar, from there lib/c.jar, then
  // outside.jar, then x.jar with its own y.jar, then the folder lib. a.jar, which nobody names,
  // comes last.
  EXPECT_EQ(Joined(layout.classPath), "hello.jar lib/b.jar lib/c.jar " + out + "/outside.jar " +
                                          out + "/share/x.jar " + out + "/share/y.jar lib a.jar");
  // Only what the JVM would load comes into the bundle from outside.
  std::string copies;
  // The copies are listed in class path order. y.jar is among them although hello.jar does not
  // name it, because x.jar does.
  for (const OutsideCopy& c : layout.outside) copies += (copies.empty() ? "" : " ") + c.rel;
  EXPECT_EQ(copies, out + "/outside.jar " + out + "/share/x.jar " + out + "/share/y.jar");
  std::string notes = Joined(layout.notes);
  struct Case {
    std::string jar, entry, why;
  } cases[] = {
      {"hello.jar", "../outside.jar", "which is outside the input folder: copied into the bundle"},
      {"hello.jar", shareUrl + "/x.jar",
       "which is outside the input folder: copied into the bundle"},
      {"hello.jar", "http://example.com/y.jar", "which is not a file: left out"},
      {"hello.jar", "missing.jar", "but there is no " + input_ + "/missing.jar: left out"},
      {"hello.jar", "lib", "a folder without the trailing '/'"},
      {"hello.jar", "hello.jar/", "a file where the trailing '/' asks for a folder"},
      {"hello.jar", "../", "a folder outside the input folder (copy it into"},
      {"hello.jar", shareUrl + "/classes/", "a folder outside the input folder (copy it into"},
      {"hello.jar", shareUrl + "/broken.jar", "which cannot be read as a jar"},
      {"lib/c.jar", "missing.jar", "but there is no " + input_ + "/lib/missing.jar: left out"},
  };
  for (const Case& c : cases) {
    std::string shown = c.jar[0] == '/' ? c.jar : input_ + "/" + c.jar;
    EXPECT_TRUE(Contains(notes, shown + " names '" + c.entry + "' in its Class-Path, " + c.why))
        << c.entry << "\n"
        << notes;
  }
  // The note calls x.jar by the place it was found in, not by its place below external/, so that
  // the reader can find the manifest that has the entry.
  EXPECT_TRUE(
      Contains(notes, share + "/x.jar names 'gone.jar' in its Class-Path, but there is no "))
      << notes;

  // The copies go into the version folder below external/, the input as
  // it is.
  std::string app = dir_.path() + "/app";
  // Uses the layout that Check filled in above, so the order matters: first the check, then the
  // folder.
  ASSERT_TRUE(MakeAppFolder(input, layout, {"-Xmx64m"}, app, error)) << error;
  // The entries are relative to the app folder, so each has to exist there, whether it came with
  // the input or from outside.
  for (const std::string& rel : layout.classPath) {
    EXPECT_TRUE(fs::exists(app + "/" + rel)) << rel;
  }
  EXPECT_EQ(ReadAll(app + "/" + out + "/share/y.jar"), ReadAll(share + "/y.jar"));
  std::optional<LaunchFile> launch = ReadLaunchFile(app + "/QuveltaLaunch");
  ASSERT_TRUE(launch);
  EXPECT_EQ(Joined(launch->classpath), Joined(layout.classPath));
  // The input holds no native library, so the library path is set to an empty value. It stands
  // ahead of the options handed to MakeAppFolder.
  EXPECT_EQ(Joined(launch->appJvmOptions), "-Djava.library.path= -Xmx64m");
}

TEST_F(AppInputTest, AddOpensAndExportsBecomeJvmOptionsForWhatTheRuntimeHolds) {
  // Besides usable entries, the manifest names a module that does not exist (no.such) and a
  // package that java.base does not have.
  Jar("hello.jar",
      "Main-Class: com.example.Hello\n"
      "Add-Opens: java.base/java.lang java.desktop/sun.awt no.such/pkg java.base/no.such\n"
      "Add-Exports: java.base/sun.nio.ch\nEnable-Native-Access: ALL-UNNAMED\n",
      {"Hello"});
  AppInput input;
  AppLayout layout;
  std::string error;
  ASSERT_TRUE(Check(input, layout, error)) << error;
  struct Case {
    std::vector<std::string> modules;
    int feature;
    std::string options;
    std::string dropped;
  };
  // The rows vary the runtime, not the jar. java.desktop/sun.awt is dropped while java.desktop is
  // missing from the modules and becomes an option once it is there. The native access option
  // appears for 17 and not for 11, whose java would refuse to start over an option it does not
  // know.
  const Case cases[] = {
      {{"java.base", "java.logging"},
       17,
       "--add-opens=java.base/java.lang=ALL-UNNAMED --add-exports=java.base/sun.nio.ch=ALL-UNNAMED "
       "--enable-native-access=ALL-UNNAMED",
       "left out: java.desktop/sun.awt no.such/pkg java.base/no.such"},
      {{"java.base", "java.desktop"},
       11,
       "--add-opens=java.base/java.lang=ALL-UNNAMED --add-opens=java.desktop/sun.awt=ALL-UNNAMED "
       "--add-exports=java.base/sun.nio.ch=ALL-UNNAMED",
       "left out: no.such/pkg java.base/no.such"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feature);
    std::vector<std::string> notes;
    EXPECT_EQ(Joined(ManifestJvmOptions(layout, c.modules, c.feature, notes)), c.options);
    // The left-out entries are listed in one note, in the order of the manifest.
    EXPECT_TRUE(Contains(Joined(notes), c.dropped)) << Joined(notes);
  }
}

// ------------------------------------------------------------- class path

TEST_F(AppInputTest, ClassPathIsEveryJarOfTheInputOrTheOneGiven) {
  Jar("hello.jar", "Main-Class: com.example.Hello\n", {"Hello"});
  // Created out of order, so the sorted class path expected below cannot come from the order of
  // creation.
  for (const char* jar : {"z.jar", "lib/b.jar", "lib/a.jar", "lib/deep/d.jar", "a.jar"}) {
    Jar(jar, "Created-By: test\n", {"Lib"});
  }
  // A text file and a folder whose name ends in .jar: neither may show up when the class path is
  // gathered from the input.
  WriteFile(input_ + "/lib/notes.txt", "not a jar");
  fs::create_directories(input_ + "/folder.jar");
  fs::create_directories(input_ + "/classes/com/example");
  Jar("../outside.jar", "Created-By: test\n", {"Lib"});
  std::string outside = "external" + dir_.path() + "/outside.jar";
  struct Case {
    std::string classPath;
    std::string expected;  // the class path; empty: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"", "hello.jar a.jar lib/a.jar lib/b.jar lib/deep/d.jar z.jar", ""},
      {"lib/b.jar:hello.jar", "lib/b.jar hello.jar", ""},
      {"lib/b.jar:./lib/a.jar", "hello.jar lib/b.jar lib/a.jar", ""},
      {"classes:folder.jar/", "hello.jar classes folder.jar", ""},
      {"lib/*:*", "lib/a.jar lib/b.jar a.jar hello.jar z.jar", ""},
      {input_ + "/lib/deep/*", "hello.jar lib/deep/d.jar", ""},
      {"nothing/*", "", "the --class-path entry nothing/* names no folder"},
      {".:" + input_ + "/", "hello.jar .", ""},
      {input_ + "/lib/../classes/", "hello.jar classes", ""},
      {"../outside.jar", "hello.jar " + outside, ""},
      {"lib/../../outside.jar:a.jar", "hello.jar " + outside + " a.jar", ""},
      {dir_.path() + "/outside.jar", "hello.jar " + outside, ""},
      {input_ + "/lib/a.jar", "hello.jar lib/a.jar", ""},
      {"lib/missing.jar", "", "the --class-path entry lib/missing.jar does not exist in " + input_},
      {"../missing.jar", "", "the --class-path entry ../missing.jar does not exist"},
      {"..", "", "the --class-path entry .. holds the input folder itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.classPath);
    // A new AppInput for each row, so that no main class or path found for the row before is
    // carried over.
    AppInput input;
    input.classPath = c.classPath;
    AppLayout layout;
    std::string error;
    bool ok = Check(input, layout, error);
    EXPECT_EQ(ok, !c.expected.empty()) << error;
    if (ok) {
      EXPECT_EQ(Joined(layout.classPath), c.expected);
    } else {
      EXPECT_TRUE(Contains(error, c.error)) << error;
    }
  }

  // An input folder given with a trailing '/' is the same folder.
  AppInput slash;
  // Calls CheckAppInput directly, because Check would replace the folder by input_ without the
  // '/'.
  slash.inputFolder = input_ + "/";
  slash.mainJar = "hello.jar";
  slash.classPath = "../outside.jar:.";
  AppLayout slashLayout;
  std::string slashError;
  ASSERT_TRUE(CheckAppInput(jdk_, slash, slashLayout, slashError)) << slashError;
  EXPECT_EQ(Joined(slashLayout.classPath), "hello.jar " + outside + " .");

  // A folder of the class path may hold the main class, as for java -cp.
  fs::copy(classes_->path() + "/Lib/com/example/Lib.class", input_ + "/classes/com/example");
  AppInput input;
  input.classPath = "classes";
  // Set by the caller, so the manifest's class does not apply. Lib is in the classes folder and
  // not in hello.jar, so the check passes just when folders are searched too.
  input.mainClass = "com.example.Lib";
  AppLayout layout;
  std::string error;
  EXPECT_TRUE(Check(input, layout, error)) << error;
  // The same input with its class path kept; the class name is the one thing that changes, so the
  // refusal is due to it.
  input.mainClass = "com.example.Nothing";
  EXPECT_FALSE(Check(input, layout, error));
  EXPECT_TRUE(Contains(error, "the main class com.example.Nothing is not in")) << error;
}

TEST_F(AppInputTest, NativeLibrariesAreTheInputsOwnAndTheOnesGiven) {
  // hello.jar loads foo (in the input), bar (outside it, until --native
  // names it) and zip (the runtime's own); lib/carrier.jar carries a
  // library inside, which loadLibrary cannot find there.
  Jar("hello.jar", "Main-Class: com.example.Hello\n", {"Hello", "Native"});
  // The library lies inside a jar and not in a folder, so it adds nothing to the library path and
  // calls for a warning instead.
  std::string carried = dir_.path() + "/carried";
  WriteFile(carried + "/natives/x/libcarried.so", "carried");
  fs::create_directories(input_ + "/lib");
  // Runs the jar tool directly, since Jar packs the compiled classes alone. The lib folder that
  // Jar would have made is therefore created first.
  Must({JdkTool(jdk_, "jar"), "-J-XX:-UsePerfData", "--create", "--file",
        input_ + "/lib/carrier.jar", "-C", carried, "."});
  // Libraries are told by their file names here; the short texts serve to recognise the copies
  // later. One is in a subfolder and one at the top, which gives two library path entries.
  WriteFile(input_ + "/lib/native/libfoo.so", "foo");
  WriteFile(input_ + "/libtop.so", "top");
  std::string outside = dir_.path() + "/natives";
  WriteFile(outside + "/libbar.so", "bar");
  WriteFile(outside + "/deep/libcarried.so", "carried");
  std::string copied = "external" + outside;
  struct Case {
    std::vector<std::string> natives;
    std::string libraryPath;
    std::vector<std::string> warned, quiet;
  };
  // The leading '|' is an empty first entry, the top of the input, where libtop.so lies. In the
  // second row a given folder is taken as it is, while a given file contributes the folder it lies
  // in, hence the entry ending in /deep. Both come ahead of lib/native, and the two warnings of
  // the first row must then be gone.
  const Case cases[] = {
      {{},
       "|lib/native",
       {"loads the native library 'bar'", "carries the native library natives/x/libcarried.so"},
       {"'foo'", "'zip'"}},
      {{outside, outside + "/deep/libcarried.so"},
       "|" + copied + "|" + copied + "/deep|lib/native",
       {},
       {"'bar'", "'foo'", "'zip'", "libcarried.so"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.natives));
    AppInput input;
    input.natives = c.natives;
    AppLayout layout;
    std::string error;
    ASSERT_TRUE(Check(input, layout, error)) << error;
    std::string libraryPath;
    for (const std::string& rel : layout.libraryPath) {
      // Recognises the first entry by its address, not by an empty result. The first entry is
      // itself empty, so testing the text so far would lose the separator after it.
      libraryPath += (&rel == &layout.libraryPath.front() ? "" : "|") + rel;
    }
    EXPECT_EQ(libraryPath, c.libraryPath);
    std::string notes = Joined(layout.notes);
    for (const std::string& w : c.warned) EXPECT_TRUE(Contains(notes, w)) << w << "\n" << notes;
    for (const std::string& q : c.quiet) EXPECT_FALSE(Contains(notes, q)) << q << "\n" << notes;
    if (c.natives.empty()) continue;
    std::string app = dir_.path() + "/app";
    ASSERT_TRUE(MakeAppFolder(input, layout, {}, app, error)) << error;
    EXPECT_EQ(ReadAll(app + "/" + copied + "/libbar.so"), "bar");
    std::optional<LaunchFile> launch = ReadLaunchFile(app + "/QuveltaLaunch");
    ASSERT_TRUE(launch);
    // ${APPDIR} is expected literally in the launch file. The empty entry becomes ${APPDIR} alone,
    // and the others follow it after a '/', separated by ':'.
    EXPECT_EQ(Joined(launch->appJvmOptions), "-Djava.library.path=${APPDIR}:${APPDIR}/" + copied +
                                                 ":${APPDIR}/" + copied +
                                                 "/deep:${APPDIR}/lib/native");
  }
  AppInput missing;
  // A native entry the user gives must exist: it is an error, unlike a library that is merely not
  // found, which gives a note.
  missing.natives = {"lib/libgone.so"};
  AppLayout layout;
  std::string error;
  EXPECT_FALSE(Check(missing, layout, error));
  EXPECT_TRUE(Contains(error, "the --native entry lib/libgone.so does not exist")) << error;
}

TEST_F(AppInputTest, LinksOutOfTheInputAreCopiedAndLinksInsideStayLinks) {
  Jar("hello.jar", "Main-Class: com.example.Hello\n", {"Hello"});
  std::string shared = dir_.path() + "/usr-share-java";
  WriteFile(shared + "/dep.jar", "dep bytes");
  WriteFile(shared + "/tree/one.jar", "one bytes");
  fs::create_directories(input_ + "/lib");
  fs::create_symlink(shared + "/dep.jar", input_ + "/lib/dep.jar");           // absolute, out
  // A relative target counts from the folder that holds the link: from input/lib, two steps up
  // reach the test's folder and usr-share-java in it.
  fs::create_symlink("../../usr-share-java/tree", input_ + "/lib/tree");      // relative, out
  fs::create_symlink(input_ + "/hello.jar", input_ + "/lib/hello-link.jar");  // absolute, in
  fs::create_symlink("../hello.jar", input_ + "/lib/hello-rel.jar");          // relative, in
  fs::create_symlink(shared + "/gone.jar", input_ + "/lib/gone.jar");         // dangling

  std::vector<std::string> notes;
  // Links that leave the input count as files under the link's own name, and a linked folder is
  // walked, which gives lib/tree/one.jar. The two links to hello.jar are not listed, as their
  // target already is; otherwise the same jar would appear three times.
  EXPECT_EQ(Joined(InputFiles(input_, &notes)), "hello.jar lib/dep.jar lib/tree/one.jar");
  EXPECT_TRUE(Contains(Joined(notes), "lib/gone.jar: a link to something that does not exist"))
      << Joined(notes);

  std::string out = dir_.path() + "/copy";
  std::string error;
  ASSERT_TRUE(CopyInputTree(input_, out, error)) << error;
  EXPECT_FALSE(fs::is_symlink(out + "/lib/dep.jar"));
  EXPECT_EQ(ReadAll(out + "/lib/dep.jar"), "dep bytes");
  EXPECT_FALSE(fs::is_symlink(out + "/lib/tree"));
  EXPECT_EQ(ReadAll(out + "/lib/tree/one.jar"), "one bytes");
  for (const char* link : {"/lib/hello-link.jar", "/lib/hello-rel.jar"}) {
    SCOPED_TRACE(link);
    ASSERT_TRUE(fs::is_symlink(out + link));
    // Both links end up relative, also the one that was absolute. Kept as it was, it would point
    // back into the input folder instead of at the hello.jar of the copy.
    EXPECT_EQ(fs::read_symlink(out + link), "../hello.jar");
  }
  // symlink_status looks at the link itself. Plain exists(path) follows it and would be false for
  // a dangling link even if the link had been copied.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/lib/gone.jar")));
}

// ---------------------------------------------------------------- modules

TEST_F(AppInputTest, ModuleSetCoversEveryJarOfTheInputAndTheServiceModules) {
  Jar("hello.jar", "Main-Class: com.example.Hello\n", {"Hello"});
  Jar("lib/scripted.jar", "Created-By: test\n", {"Scripted"});
  // Off the class path too: a plugin the application loads by itself.
  AppInput input;
  // Naming hello.jar alone moves lib/scripted.jar from the class path to otherJars, which is what
  // the size check below confirms.
  input.classPath = "hello.jar";
  AppLayout layout;
  std::string error;
  ASSERT_TRUE(Check(input, layout, error)) << error;
  ASSERT_EQ(layout.otherJars.size(), 1u);
  // The modules are worked out from both lists. Without otherJars nothing here would ask for
  // java.scripting, which Scripted alone uses.
  std::vector<std::string> jars = layout.jarFiles;
  jars.insert(jars.end(), layout.otherJars.begin(), layout.otherJars.end());
  struct Case {
    const char* name;
    std::string addModules, modules;
    std::vector<std::string> present, absent;
  };
  // jdk.accessibility goes with java.desktop: absent in the first row, present once java.desktop
  // is added. In the last row the given list stands in place of what was found, yet java.base and
  // java.logging are still there because java.sql requires them.
  const Case cases[] = {
      {"found",
       "",
       "",
       {"java.base", "java.logging", "java.scripting", "jdk.crypto.ec", "jdk.crypto.cryptoki",
        "jdk.charsets", "jdk.localedata", "jdk.zipfs", "jdk.naming.dns", "jdk.unsupported",
        "jdk.security.auth"},
       {"java.desktop", "jdk.accessibility"}},
      {"--add-modules adds",
       "java.desktop,java.sql",
       "",
       {"java.scripting", "java.desktop", "java.sql", "jdk.zipfs", "jdk.accessibility"},
       {}},
      {"--modules replaces",
       "",
       "java.sql",
       {"java.base", "java.logging", "java.sql"},
       {"java.scripting", "jdk.zipfs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string modules;
    std::vector<std::string> notes;
    ASSERT_TRUE(RuntimeModules(jdk_, {jars, c.addModules, c.modules}, modules, notes, error))
        << error;
    // Commas at both ends let the search match whole names: ",java.sql," is not found in
    // ",java.sql.rowset,", while a bare "java.sql" would be.
    std::string list = "," + modules + ",";
    for (const std::string& m : c.present) EXPECT_TRUE(Contains(list, "," + m + ",")) << m;
    for (const std::string& m : c.absent) EXPECT_FALSE(Contains(list, "," + m + ",")) << m;
  }
}

// -------------------------------------------------------------- component

TEST_F(AppInputTest, ComponentFolderCarriesNoJvmOptionsAndTheGivenSplash) {
  std::string shipped = dir_.path() + "/shipped";
  WriteFile(shipped + "/component.jar", "jar");
  WriteFile(shipped + "/updates/quvelta/component/Updates.class", "api class");
  WriteFile(shipped + "/lzma64", "#!/bin/sh\n");
  std::string error;
  std::string good = dir_.path() + "/good.png";
  // Draws a real PNG, used as the valid splash and later cut to make the broken ones.
  ASSERT_TRUE(DrawNameSplash("Mine", good, error)) << error;
  AppInput input;
  input.appName = "Hello";
  // Options are given on purpose, so that the empty list in the component's launch file shows they
  // were kept out and not that there were none.
  input.javaOptions = {"-Xmx1g", "-Dx=1"};
  input.splashPng = good;
  std::string out = dir_.path() + "/component";
  ASSERT_TRUE(MakeComponentFolder(shipped, input, out, error)) << error;
  std::optional<LaunchFile> launch = ReadLaunchFile(out + "/QuveltaLaunch");
  ASSERT_TRUE(launch);
  EXPECT_TRUE(launch->appJvmOptions.empty()) << Joined(launch->appJvmOptions);
  EXPECT_EQ(ReadAll(out + "/nativesplash.png"), ReadAll(good));

  // Files the splash could not show are refused.
  std::string png = ReadAll(good);
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // A PNG starts with an eight byte signature. The text and the empty file fail on that. The first
  // eight bytes alone, or half of the file, pass it and are caught when the image is decoded,
  // hence the different message.
  const Case cases[] = {
      {"text", "not an image\n", "is not a PNG file"},
      {"empty", "", "is not a PNG file"},
      {"cut short", png.substr(0, png.size() / 2), "does not decode as a PNG"},
      {"signature only", png.substr(0, 8), "does not decode as a PNG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = dir_.path() + "/bad.png";
    WriteFile(bad, c.bytes);
    // The rest of the input is what succeeded above, so the splash alone can cause the refusal.
    input.splashPng = bad;
    EXPECT_FALSE(MakeComponentFolder(shipped, input, out, error));
    EXPECT_TRUE(Contains(error, c.error)) << error;
  }
}

}  // namespace
}  // namespace qv::packager
