/*
 * Takes a small Java program through the built pack200 and unpack200 tools and checks what comes
 * out. The fixture compiles the program and makes app.jar anew for each test; the tests pack that
 * jar, unpack the result through a Spawner, and then look at the entries, the program's output or
 * the absence of a jar. The commands javac, jar, java and diff must be on the PATH, and
 * QV_BUILD_DIR must name the build, since the tools' paths are made from it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/helpers.h"
#include "launch/spawner.h"
#include "tests/support/java_tools.h"
#include "tests/support/test_dir.h"

namespace qv {
namespace {

using testing::TempDir;
using testsupport::Pack200Tool;
using testsupport::ReadFile;
using testsupport::Unpack200Tool;
using testsupport::WriteFile;

// The way the extractor runs the tool: program, packed file, jar to write.
int Unpack(const std::string& tool, const std::string& packed, const std::string& jar) {
  std::unique_ptr<Spawner> spawner = CreateSpawner();
  SetSpawnerExe(*spawner, tool.c_str());
  AddSpawnerArg(*spawner, packed.c_str());
  AddSpawnerArg(*spawner, jar.c_str());
  int status = runSpawnerAndWait(*spawner);
  // The spawner is given up here, so the status has to be fetched before.
  FreeSpawner(std::move(spawner));
  return status;
}

// Returns the wait status of system, not the plain exit code: a command that exits with 1 gives
// 256 on Linux. Compare it only with 0.
int Shell(const std::string& command) {
  return system(command.c_str());
}

// A path as one shell word, whatever blanks the checkout's path holds.
std::string Q(const std::string& path) {
  return ShellQuote(path);
}

// A jar with a class that needs the verifier's stack map frames, a nested
// class, resources and an empty file.
class Pack200Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    // All paths below hang off this folder. A fatal failure in SetUp also keeps the test body from
    // running.
    ASSERT_FALSE(dir_.path().empty());
    std::filesystem::create_directories(dir_ / "src/demo");
    std::filesystem::create_directories(dir_ / "classes/demo/res");
    // The loop adds 0 + 3 + 6 + 9 = 18, and its branches are what call for stack map frames; the
    // record is the nested class. The output the tests expect, "Pair[a=resource text, b=18]",
    // comes from this sum and from text.txt, so change them together.
    ASSERT_TRUE(WriteFile(dir_ / "src/demo/Main.java",
                          "package demo;\n"
                          "public class Main {\n"
                          "  record Pair(String a, int b) {}\n"
                          "  public static void main(String[] args) throws Exception {\n"
                          "    int sum = 0;\n"
                          "    for (int i = 0; i < 10; i++) if (i % 3 == 0) sum += i;\n"
                          "    var in = Main.class.getResourceAsStream(\"res/text.txt\");\n"
                          "    System.out.println(new Pair(new String(in.readAllBytes()), sum));\n"
                          "  }\n"
                          "}\n"));
    ASSERT_TRUE(WriteFile(dir_ / "classes/demo/res/text.txt", "resource text"));
    ASSERT_TRUE(WriteFile(dir_ / "classes/demo/res/empty", ""));
    ASSERT_EQ(Shell("javac -d " + Q(dir_ / "classes") + " " + Q(dir_ / "src/demo/Main.java")), 0);
    // With -C the entries are named relative to the classes folder, as in demo/Main.class, which
    // is where java looks for the class demo.Main.
    ASSERT_EQ(Shell("jar cf " + Q(dir_ / "app.jar") + " -C " + Q(dir_ / "classes") + " ."), 0);
  }

  // Unpacks both jars' entries and compares them file by file.
  void ExpectSameEntries(const std::string& a, const std::string& b) {
    // Both folders are emptied first, because files left by an earlier call could hide an entry
    // that is missing now.
    std::string da = dir_ / "cmp-a", db = dir_ / "cmp-b";
    std::filesystem::remove_all(da);
    std::filesystem::remove_all(db);
    std::filesystem::create_directories(da);
    std::filesystem::create_directories(db);
    // META-INF is dropped on both sides, so the manifest plays no part in the comparison. A fatal
    // failure here ends only this helper, and the calling test goes on.
    ASSERT_EQ(Shell("cd " + Q(da) + " && jar xf " + Q(a) + " && rm -rf META-INF"), 0);
    ASSERT_EQ(Shell("cd " + Q(db) + " && jar xf " + Q(b) + " && rm -rf META-INF"), 0);
    // diff -r also fails on a file that only one side has; its report goes to standard error, so
    // it shows up in the test's output.
    EXPECT_EQ(Shell("diff -r " + Q(da) + " " + Q(db) + " >&2"), 0);
  }

  std::string RunMain(const std::string& jar) {
    std::string out = dir_ / "run.out";
    // Standard error is captured too, so a warning from java would also make the comparison with
    // the expected line fail.
    if (Shell("java -cp " + Q(jar) + " demo.Main > " + Q(out) + " 2>&1") != 0) return "failed";
    return ReadFile(out);
  }

  TempDir dir_;
};

TEST_F(Pack200Tools, RoundTripsPlainAndGzippedPackFiles) {
  for (const char* gzip : {"", "-g "}) {
    SCOPED_TRACE(gzip);
    std::string packed = dir_ / "app.jar.p2";
    std::string jar = dir_ / "lib/app.jar";
    std::filesystem::create_directories(dir_ / "lib");
    // Without this the second pass could succeed on the jar the first pass left.
    std::filesystem::remove(jar);
    // The option stays outside Q: quoted, the empty one would reach the tool as an extra, empty
    // argument. "-g " brings its own blank.
    ASSERT_EQ(Shell(Q(Pack200Tool()) + " " + gzip + Q(packed) + " " + Q(dir_ / "app.jar")), 0);
    std::string head = ReadFile(packed).substr(0, 4);
    // For a gzipped file only the first three bytes are really checked; the fourth is copied from
    // the file itself, so any value passes.
    EXPECT_EQ(head, *gzip ? std::string("\x1f\x8b\x08", 3) + head[3] : "\xca\xfe\xd0\x0d");
    EXPECT_EQ(Unpack(Unpack200Tool(), packed, jar), 0);
    ExpectSameEntries(dir_ / "app.jar", jar);
    EXPECT_EQ(RunMain(jar), "Pair[a=resource text, b=18]\n");
  }
}

// Inside a runtime the tool runs on the runtime's own java.
TEST_F(Pack200Tools, RunsOnTheJavaBesideIt) {
  std::string bin = dir_ / "Runtime/Contents/Home/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(Unpack200Tool(), bin + "/unpack200");
  std::string marker = dir_ / "runtime-java-used";
  // This script leaves the marker and then hands its arguments to the java on the PATH, so the
  // unpacking really happens and the marker shows which java was started.
  ASSERT_TRUE(WriteFile(bin + "/java", "#!/bin/sh\ntouch " + Q(marker) + "\nexec java \"$@\"\n"));
  // WriteFile creates the script without execute permission.
  chmod((bin + "/java").c_str(), 0755);
  ASSERT_EQ(Shell(Q(Pack200Tool()) + " " + Q(dir_ / "app.p2") + " " + Q(dir_ / "app.jar")), 0);
  EXPECT_EQ(Unpack(bin + "/unpack200", dir_ / "app.p2", dir_ / "out.jar"), 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(RunMain(dir_ / "out.jar"), "Pair[a=resource text, b=18]\n");
}

// A failed unpack leaves no jar behind: the extractor takes the jar's
// presence for success.
TEST_F(Pack200Tools, DamagedInputLeavesNoJar) {
  std::string packed = dir_ / "app.p2";
  ASSERT_EQ(Shell(Q(Pack200Tool()) + " " + Q(packed) + " " + Q(dir_ / "app.jar")), 0);
  std::string whole = ReadFile(packed);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first case loses its second half. The second keeps its length and the four leading bytes
  // of an intact file, but has the next four overwritten, so the damage lies behind the signature.
  const Case cases[] = {
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"bad header", std::string("\xca\xfe\xd0\x0d\xff\xff\xff\xff", 8) + whole.substr(8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(dir_ / "bad.p2", c.bytes));
    std::string jar = dir_ / "bad.jar";
    EXPECT_NE(Unpack(Unpack200Tool(), dir_ / "bad.p2", jar), 0);
    EXPECT_FALSE(std::filesystem::exists(jar));
    // No half-written file may stay beside the jar under this name either.
    EXPECT_FALSE(std::filesystem::exists(dir_ / ".bad.jar.partial"));
  }
  // An input that does not exist must fail in the same way, with no jar made.
  EXPECT_NE(Unpack(Unpack200Tool(), dir_ / "missing.p2", dir_ / "missing.jar"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.jar"));
}

}  // namespace
}  // namespace qv
