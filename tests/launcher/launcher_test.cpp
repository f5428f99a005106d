// The launcher's command line, its tail reading, the JRE name override and
// the menu titles.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "launcher/default_menu.h"
#include "launcher/launcher_args.h"
#include "launcher/launcher_tail.h"
#include "packager/archive/tail_writer.h"
#include "tests/common/capture.h"
#include "tests/common/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Puts a program name in front, so `words` holds just what a user would type after it. The array
// has no closing null pointer: the parser has to go by the count.
LauncherArgs Parse(const Strings& words) {
  std::vector<const char*> argv = {"launcher"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  return ParseLauncherArgs(static_cast<int>(argv.size()), argv.data());
}

// The first word that is neither an option nor a class path value becomes the main class, and what
// follows goes to the application, apart from class path flags and their values. Empty class path
// entries are dropped, so b.jar::c.jar gives two entries. A flag must match in full: -cpx after
// the class is a plain argument.
TEST(ParseLauncherArgs, JavaStyleCommandLines) {
  struct Case {
    Strings line;
    Strings jvm, cp;
    std::optional<std::string> mainClass;
    Strings app;
  } cases[] = {
      {{"-Xmx512m", "-cp", "a.jar:b.jar", "com.example.Main", "-v", "file.txt"},
       {"-Xmx512m"},
       {"a.jar", "b.jar"},
       "com.example.Main",
       {"-v", "file.txt"}},
      // -cp and -classpath count anywhere, a later one replaces the earlier.
      {{"Main", "-x", "-classpath", "c.jar", "y"}, {}, {"c.jar"}, "Main", {"-x", "y"}},
      {{"-cp", "a.jar", "-Dk=v", "-cp", "b.jar::c.jar", "Main"},
       {"-Dk=v"},
       {"b.jar", "c.jar"},
       "Main",
       {}},
      // The value is taken whatever it begins with.
      {{"-cp", "-weird", "Main"}, {}, {"-weird"}, "Main", {}},
      {{"-cp", "a.jar"}, {}, {"a.jar"}, std::nullopt, {}},
      {{}, {}, {}, std::nullopt, {}},
      {{"com/example/Main", "Main2", "-cpx"}, {}, {}, "com/example/Main", {"Main2", "-cpx"}},
  };
  for (const Case& c : cases) {
    LauncherArgs a = Parse(c.line);
    SCOPED_TRACE(::testing::PrintToString(c.line));
    // A missing main class is no parse error: "-cp a.jar" alone leaves both `mainClass` and
    // `error` unset, and the caller has to check for it.
    EXPECT_EQ(a.error, std::nullopt);
    EXPECT_EQ(a.jvmOptions, c.jvm);
    EXPECT_EQ(a.classPath, c.cp);
    EXPECT_EQ(a.mainClass, c.mainClass);
    EXPECT_EQ(a.appArgs, c.app);
  }
}

TEST(ParseLauncherArgs, RefusesWhatItCannotHold) {
  EXPECT_NE(Parse({"Main", "-cp"}).error, std::nullopt);
  EXPECT_NE(Parse({"-classpath"}).error, std::nullopt);

  Strings options(kLauncherMaxArgs, "-Dx=1");
  options.push_back("Main");
  // Exactly the maximum number of options still fits, with the main class not counted among them.
  EXPECT_EQ(Parse(options).error, std::nullopt);
  EXPECT_EQ(Parse(options).jvmOptions.size(), kLauncherMaxArgs);
  // Inserted at the front because anything after "Main" would count as an application argument and
  // leave the number of options unchanged.
  options.insert(options.begin(), "-Dy=2");
  EXPECT_NE(Parse(options).error, std::nullopt);

  Strings app = {"Main"};
  app.insert(app.end(), kLauncherMaxArgs, "x");
  EXPECT_EQ(Parse(app).appArgs.size(), kLauncherMaxArgs);
  app.push_back("y");
  EXPECT_NE(Parse(app).error, std::nullopt);
}

// Just the first %@ is replaced, so "Hide %@ %@" keeps its second one. %% shrinks to a single %,
// while other sequences such as %s and a lone % at the end pass through unchanged.
TEST(FormatMenuTitle, FillsTheOnePlaceholder) {
  struct Case {
    const char* title;
    const char* result;
  } cases[] = {
      {"About %@", "About Demo"}, {"Quit", "Quit"},           {"Hide %@ %@", "Hide Demo %@"},
      {"100%% %@", "100% Demo"},  {"%s %d %@", "%s %d Demo"}, {"trailing %", "trailing %"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatMenuTitle(c.title, "Demo"), c.result) << c.title;
}

// ------------------------------------------------------------------ Tail

class LauncherTailTest : public ::testing::Test {
 protected:
  // A program file: some bytes, then optionally the marker and the tail.
  std::string MakeProgram(const std::string& name, const TailFields* fields) {
    std::string path = dir_ / name;
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the body is fully on disk
    // before it is copied below.
    std::ofstream(dir_ / "body.bin", std::ios::binary) << std::string(5000, '\x1D') << "body";
    std::string error;
    if (fields) {
      // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
      // function that returns a string.
      EXPECT_TRUE(packager::WriteProgramWithTail(dir_ / "body.bin", path, *fields, {}, error))
          << error;
    } else {
      fs::copy_file(dir_ / "body.bin", path, fs::copy_options::overwrite_existing);
    }
    return path;
  }

  // GoogleTest builds a new fixture object for each test, so tests do not see each other's program
  // files.
  testing::TempDir dir_;
};

TailFields SomeFields() {
  TailFields f;
  f.appName = "Demo";
  f.appVersion = "7";
  f.installType = "perm_user";
  // Long enough to pass the logging limit, so the shortened form of a value can be checked.
  f.signaturePublicKey = std::string(150, 'a');
  f.updateUrl = "https://example.invalid/";
  return f;
}

TEST_F(LauncherTailTest, ReadsTheTailBehindTheMarker) {
  TailFields fields = SomeFields();
  std::string program = MakeProgram("prog", &fields);
  // ReadLauncherTail can end the whole process, so it runs in a child. What it returns has to come
  // back as printed text, which starts with a newline to stand apart from the launcher's own log
  // lines.
  auto c = testing::CaptureInChild([&] {
    LauncherTail tail = ReadLauncherTail(program);
    printf("\nname=%s version=%s type=%s tenth=%s\n", tail.appName().c_str(),
           tail.appVersion().c_str(), tail.installType().c_str(), tail.strings[9].c_str());
  });
  EXPECT_EQ(c.status, 0);
  EXPECT_NE(c.out.find("[Launcher] Found tail marker\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("name=Demo version=7 type=perm_user tenth=\n"), std::string::npos);
  // Values of 100 bytes or more are logged by their first 99.
  EXPECT_NE(c.out.find("[Launcher] Signature Public Key = " + std::string(99, 'a') + "...\n"),
            std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find("[Launcher] App Name = Demo\n"), std::string::npos);
}

TEST_F(LauncherTailTest, FallsBackToResourcesTailOrEnds) {
  TailFields fields = SomeFields();
  std::string program = MakeProgram("X.app/Contents/MacOS/launcher", nullptr);
  // The program carries no tail and Resources does not exist yet, so both places fail and the
  // process exits with 1. The fallback path is built from the program's own folder.
  auto missing = testing::CaptureInChild([&] { ReadLauncherTail(program); });
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("[Launcher] ************************* Failed to extract wrapper tail "
                             "- couldn't open file " +
                             dir_.path() + "/X.app/Contents/MacOS/../Resources/Tail\n"),
            std::string::npos)
      << missing.out;

  std::string error;
  fs::create_directories(dir_ / "X.app/Contents/Resources");
  // The program file stays as it was; adding this one file turns the failure above into a success.
  ASSERT_TRUE(packager::WriteTailFile(dir_ / "X.app/Contents/Resources/Tail", fields, {}, error))
      << error;
  auto found = testing::CaptureInChild([&] {
    LauncherTail tail = ReadLauncherTail(program);
    printf("\nname=%s type=%s\n", tail.appName().c_str(), tail.installType().c_str());
  });
  EXPECT_EQ(found.status, 0);
  EXPECT_NE(found.out.find("[Launcher] No tail found. Trying "), std::string::npos);
  EXPECT_NE(found.out.find("name=Demo type=perm_user\n"), std::string::npos) << found.out;

  // A program path too long to have a parent folder never falls back to a
  // Tail relative to the working folder.
  std::string deep = dir_.path();
  while (deep.size() < 2100) deep += "/" + std::string(200, 'd');
  // Each round of the loop adds 201 characters, so a start of 20 ends at 20 + 11 * 201 = 2231.
  // Splitting the length into names of 200 keeps each below the usual limit of 255 for a single
  // name.
  fs::create_directories(deep);
  fs::copy_file(program, deep + "/launcher");
  fs::create_directories(dir_ / "cwd");
  auto tooLong = testing::CaptureInChild([&] {
    // Changing folder inside the child leaves the test process where it was. A valid Tail is then
    // placed where a relative "../Resources/Tail" would find it, so a wrong fallback would succeed
    // and show up as a status other than 1.
    ASSERT_EQ(chdir((dir_ / "cwd").c_str()), 0);
    fs::create_directories("../Resources");
    fs::copy_file(dir_ / "X.app/Contents/Resources/Tail", "../Resources/Tail");
    ReadLauncherTail(deep + "/launcher");
  });
  EXPECT_EQ(tooLong.status, 1) << tooLong.out;

  auto unreadable = testing::CaptureInChild([&] { ReadLauncherTail(dir_ / "no-such-program"); });
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_NE(unreadable.out.find("Failed to extract wrapper tail - couldn't open file "),
            std::string::npos);
}

// With no file, or with "-" in it, the default name is kept. Otherwise the name ends at the first
// zero byte, and 600 characters are cut to 499. The length 14 is 6 for AltJRE, 1 for the zero byte
// and 7 for the rest; without it the string would stop at the zero byte and the case would test
// nothing.
TEST_F(LauncherTailTest, JreNameOverride) {
  struct Case {
    std::optional<std::string> content;  // none: no override file
    std::string name;
    std::string line;
  } cases[] = {
      {std::nullopt, "Mac64JRE", "No JRE name override!\n"},
      {"-", "Mac64JRE", "Ignoring JRE name -, using Mac64JRE\n"},
      {std::string("AltJRE\0ignored", 14), "AltJRE", "JRE name overridden to AltJRE\n"},
      {"", "", "JRE name overridden to \n"},
      {std::string(600, 'n'), std::string(499, 'n'), "STRING TOO LONG"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's override, so that a case without a file really runs without one.
    fs::remove_all(dir_ / "QVApps");
    if (c.content) {
      fs::create_directories(dir_ / "QVApps");
      std::ofstream(dir_ / "QVApps/JreNameOverride", std::ios::binary) << *c.content;
    }
    auto r = testing::CaptureInChild(
        [&] { printf("\nname=[%s]\n", LauncherJreName(dir_.path()).c_str()); });
    // The brackets mark both ends of the name, so a result of 500 characters would not match the
    // expected 499.
    EXPECT_NE(r.out.find("name=[" + c.name + "]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace qv
