#include "launch/spawner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_dir.h"

namespace qv {
namespace {

using testing::TempDir;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Runs `args` (entry 0 the program) and waits; the status and the run log.
struct SpawnResult {
  int status;
  std::string log;
};

// Capture begins before the spawner is created, so the log includes its creation line. `args`
// needs at least one entry, since entry 0 is read unchecked; later entries may be null and are
// passed on as they are.
SpawnResult SpawnAndWait(const std::vector<const char*>& args) {
  ::testing::internal::CaptureStdout();
  std::unique_ptr<Spawner> spawner = CreateSpawner();
  SetSpawnerExe(*spawner, args[0]);
  for (size_t i = 1; i < args.size(); ++i) AddSpawnerArg(*spawner, args[i]);
  int status = runSpawnerAndWait(*spawner);
  FreeSpawner(std::move(spawner));
  return {status, ::testing::internal::GetCapturedStdout()};
}

TEST(Spawner, StatusesOfTheChild) {
  TempDir dir;
  std::string plain = dir / "plain.sh";
  ASSERT_TRUE(WriteFile(plain, "#!/bin/sh\nexit 3\n"));  // not executable
  struct Case {
    std::vector<const char*> args;
    int status;
  };
  // An exit status keeps its value modulo 256, so 300 gives 300 - 256 = 44. That leaves -1 free to
  // mean that the program could not be started.
  const std::vector<Case> cases = {
      {{"/bin/true"}, 0},
      {{"/bin/false"}, 1},
      {{"/bin/sh", "-c", "exit 72"}, 72},
      {{"/bin/sh", "-c", "exit 256"}, 0},  // only the low 8 bits
      {{"/bin/sh", "-c", "exit 300"}, 44},
      {{"/bin/sh", "-c", "kill -9 $$"}, 0},  // ended by a signal
      {{"/nonexistent/program"}, -1},
      {{"sh", "-c", "exit 0"}, -1},  // never looked up in PATH
      {{plain.c_str()}, -1},
  };
  for (const Case& c : cases) {
    SpawnResult run = SpawnAndWait(c.args);
    SCOPED_TRACE(std::string(c.args[0]) + " " + (c.args.size() > 2 ? c.args[2] : ""));
    EXPECT_EQ(run.status, c.status);
    if (c.status == -1) {
      EXPECT_NE(run.log.find("[Spawner] Error - ret:"), std::string::npos) << run.log;
      EXPECT_EQ(run.log.find("Success"), std::string::npos) << run.log;
    } else {
      EXPECT_NE(run.log.find("[Spawner] Success - pid:"), std::string::npos) << run.log;
      EXPECT_NE(run.log.find("[Spawner] Spawn call done pid:"), std::string::npos) << run.log;
    }
  }
  SpawnResult missing = SpawnAndWait({"/nonexistent/program"});
  EXPECT_NE(missing.log.find("[Spawner] Error - ret:2\n"), std::string::npos) << missing.log;
  SpawnResult killed = SpawnAndWait({"/bin/sh", "-c", "kill -9 $$"});
  EXPECT_NE(killed.log.find("[Spawner] runSpawnerAndWait returned 0\n"), std::string::npos);
}

TEST(Spawner, PassesArgumentsEnvironmentAndWorkingDirectory) {
  TempDir dir;
  std::string out = dir / "out";
  setenv("QV_SPAWNER_PROBE", "probe value", 1);
  // After `sh -c script`, the next argument becomes $0, here the output file, and the rest become
  // "$@". printf repeats its format for each argument, so an empty one still shows as a [] line.
  std::string script = "{ printf '[%s]\\n' \"$@\"; echo \"$QV_SPAWNER_PROBE\"; pwd; } > \"$0\"";
  SpawnResult run =
      SpawnAndWait({"/bin/sh", "-c", script.c_str(), out.c_str(), "a b", "", "$HOME", "*"});
  // Removed before the first ASSERT, which would leave the test early and let the variable leak
  // into later tests.
  unsetenv("QV_SPAWNER_PROBE");
  ASSERT_EQ(run.status, 0) << run.log;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(ReadFile(out), "[a b]\n[]\n[$HOME]\n[*]\nprobe value\n" + std::string(cwd) + "\n");
  EXPECT_NE(run.log.find("[Spawner] Creating spawner\n"), std::string::npos);
  EXPECT_NE(run.log.find("[Spawner] Setting spawner exe to /bin/sh\n"), std::string::npos);
  EXPECT_NE(run.log.find("[Spawner] Appended argument a b\n"), std::string::npos);
}

TEST(Spawner, HoldsAtMost499EntriesAndSkipsAbsentTexts) {
  TempDir dir;
  std::string out = dir / "out";
  // Entries: program, "-c", script, $0, then arguments up to 499 in all.
  std::vector<std::string> extra;
  for (int i = 0; i < 495; ++i) extra.push_back("arg" + std::to_string(i));
  // Four entries plus 495 extras make 499, so "refused" would be the 500th. The braces in ${495}
  // matter: a shell reads $495 as $4 followed by 95.
  std::vector<const char*> args = {"/bin/sh", "-c", "echo $# \"$1\" \"${495}\" > \"$0\"",
                                   out.c_str()};
  args.push_back(nullptr);  // takes no slot: the next text fills it
  for (const std::string& e : extra) args.push_back(e.c_str());
  args.push_back("refused");
  SpawnResult run = SpawnAndWait(args);
  ASSERT_EQ(run.status, 0) << run.log.substr(0, 2000);
  EXPECT_EQ(ReadFile(out), "495 arg0 arg494\n");
  EXPECT_NE(run.log.find("[Spawner] Appended argument (null)\n"), std::string::npos);
  EXPECT_NE(run.log.find("[Spawner] WARNING: couldn't append argument refused\n"),
            std::string::npos);
  EXPECT_EQ(run.log.find("[Spawner] Appended argument refused\n"), std::string::npos);
}

TEST(Spawner, RunWithoutWaiting) {
  TempDir dir;
  std::string out = dir / "started";
  std::unique_ptr<Spawner> spawner = CreateSpawner();
  SetSpawnerExe(*spawner, "/bin/sh");
  AddSpawnerArg(*spawner, "-c");
  // The delay makes it likely that the spawner is freed while the child still runs, which must not
  // stop the child.
  AddSpawnerArg(*spawner, "sleep 0.2; echo done > \"$0\"");
  AddSpawnerArg(*spawner, out.c_str());
  EXPECT_EQ(runSpawner(*spawner), 0);
  FreeSpawner(std::move(spawner));
  // The child runs on its own; it is done within seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Comparing the whole text keeps the loop going while the file is created but still empty.
  while (ReadFile(out) != "done\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ReadFile(out), "done\n");

  std::unique_ptr<Spawner> missing = CreateSpawner();
  SetSpawnerExe(*missing, "/nonexistent/program");
  EXPECT_EQ(runSpawner(*missing), -1);
}

}  // namespace
}  // namespace qv
