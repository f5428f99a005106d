// The real wrapper beside a second user of the machine (`nobody`): what it
// may have put into a master folder left open, or a lock it holds, never
// changes what a run picks, installs or waits for.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "launch/launch_file.h"
#include "tests/support/child_process.h"
#include "tests/support/test_dir.h"
#include "tests/wrapper/wrapper_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testsupport::kNobody;

const char kPrepareOnly[] = "QVPREPARE_FOR_LAUNCH_ONLY";

unsigned Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class LocalTrustTest : public WrapperTest {
 protected:
  void SetUp() override {
    WrapperTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  }
  Bundle MakeIn(const std::string& name, const WrapperRecipe& recipe) {
    std::string folder = dir_ / name;
    fs::create_directories(folder);
    return MakeBundle(recipe, folder);
  }
};

// The install lock is the run's own: one that an earlier version left
// readable by everyone, and that `nobody` holds as `flock -s` would, holds
// up no start that installs nothing, holds up an install for a bounded
// time with lines saying what it waits for, and is tightened so that it
// cannot be taken again.
TEST_F(LocalTrustTest, TheInstallLockIsOwnerOnlyAndHoldsUpOnlyInstallsAndNotForGood) {
  Bundle b = MakeIn("v7", WrapperRecipe{});
  ASSERT_EQ(RunWrapper(b, {kPrepareOnly}).status, 0);
  const std::string lock = master_ + "/QVInstallLock";
  EXPECT_EQ(Mode(lock), 0600u);

  // As an earlier version left them: the folder open to everyone's look,
  // the lock file to everyone's reading.
  ASSERT_EQ(chmod(master_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
  WrapperRecipe v8;
  v8.guVersion = "8";
  v8.testBuild = true;  // reads the lock's wait knob below
  Bundle newer = MakeIn("v8", v8);
  const std::map<std::string, std::string> before = FolderContents(master_, "Quvelta-");
  {
    testsupport::NobodyLockHolder holder(lock, LOCK_SH);
    ASSERT_TRUE(holder.held()) << "a lock file open to others can be held by them";

    RunResult run = RunWrapper(b, {kPrepareOnly});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(Contains(run.out, "[Extractor] Running without extraction now\n"));
    EXPECT_FALSE(Contains(run.out, "Waiting for another install")) << run.out;

    RunOptions shortWait;
    shortWait.env = {"QV_INSTALL_LOCK_WAIT_SCALE=0.005"};  // 3 s
    RunResult install = RunWrapper(newer, {kPrepareOnly}, shortWait);
    EXPECT_EQ(install.status, 1) << install.out;
    EXPECT_TRUE(Contains(install.out,
                         "[Extractor] Waiting for another install into this folder to finish (it "
                         "holds " +
                             lock + "; waiting at most 3 s)\n"))
        << install.out;
    EXPECT_TRUE(Contains(install.out, "[Extractor] Another install into " + master_ +
                                          " did not finish in time; nothing is installed"));
    EXPECT_EQ(FolderContents(master_, "Quvelta-"), before);
    EXPECT_EQ(Mode(lock), 0600u) << "tightened by the install that opened it";
  }

  testsupport::NobodyLockHolder again(lock, LOCK_SH);
  EXPECT_FALSE(again.held());
  RunResult install = RunWrapper(newer, {kPrepareOnly});
  EXPECT_EQ(install.status, 0) << install.out;
  EXPECT_FALSE(Contains(install.out, "Waiting for another install"));
  EXPECT_TRUE(Exists(master_ + "/Quvelta-Quvelta-8-complete/QuveltaLaunch"));
}

// A master folder left open to everyone, into which `nobody` planted a
// runtime name and JVM options: the run tightens the folder and refuses
// both, saying so, and starts with its own runtime and options.
TEST_F(LocalTrustTest, FilesPlantedInAnOpenMasterFolderAreRefused) {
  Bundle b = Make();
  ASSERT_EQ(RunWrapper(b, {kPrepareOnly}).status, 0);
  ASSERT_EQ(chmod(master_.c_str(), 0777), 0);
  const std::string apps = master_ + "/QVApps";
  const std::string lso = apps + "/JRE-LastSuccessfulOptions-Quvelta-Mac64JRE-100-complete";
  ASSERT_TRUE(testsupport::RunAsNobody([&] {
    std::string error;
    const Strings options = {"-Dqv.probe.lso=planted"};
    return mkdir(apps.c_str(), 0777) == 0 &&
           WriteFile(apps + "/JreNameOverride", std::string("Evil\0", 5)) &&
           WriteLastSuccessfulOptions(lso, options, error) == 0;
  }));

  RunResult r = RunWrapper(b);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "[JREOverride] Refusing " + apps +
                                  "/JreNameOverride: QVApps "
                                  "belongs to user " +
                                  std::to_string(kNobody) + "\n"))
      << r.out;
  EXPECT_FALSE(Contains(r.out, "overriden to Evil"));
  EXPECT_TRUE(Contains(r.out, "[Extractor] Refusing the JRE LSO file " + lso));
  std::optional<Report> report = WaitForReport(b.report);
  ASSERT_TRUE(report);
  EXPECT_NE(Value(*report, "lso"), "planted");
  EXPECT_EQ(Mode(master_), 0700u);
  EXPECT_FALSE(Exists(master_ + "/Quvelta-Evil-100-complete"));
}

// A master folder of `nobody`, open to all: refused, and nothing at all is
// installed into it, started from it or written there.
TEST_F(LocalTrustTest, AMasterFolderOfAnotherUserIsNeverInstalledInto) {
  fs::create_directories(master_);
  ASSERT_EQ(chown(master_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(master_.c_str(), 0777), 0);
  Bundle b = Make();
  RunResult r = RunWrapper(b);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "[Extractor] Refusing folder " + master_ +
                                  ": others may change it; nothing is installed into it or "
                                  "started from it\n"))
      << r.out;
  EXPECT_EQ(Entries(master_), Strings{});
  EXPECT_EQ(Mode(master_), 0777u);
  EXPECT_FALSE(Exists(b.report));
}

}  // namespace
}  // namespace qv::wrappertest
