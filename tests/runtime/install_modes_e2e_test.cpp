// Every program of an installed runtime can run, however the runtime came:
// from the wrapper's tail, from the update server, or copied from a runtime
// found on the machine. The archive format carries no modes, so all of them
// arrive as 0644 from an archive.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "packager/bundle/wrap.h"
#include "tests/support/nginx_server.h"
#include "tests/wrapper/wrapper_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

// The runtime's programs the tests look at, below its home.
const char* const kPrograms[] = {"bin/java",        "bin/keytool",   "bin/rmiregistry",
                                 "bin/jrunscript",  "bin/unpack200", "lib/jexec",
                                 "lib/jspawnhelper"};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A runtime bundle of small files with several programs, one link in bin/
// to a data file (which must keep its mode), and a java that only answers
// the class-data dump.
std::string MakeSmallRuntime(const std::string& dir) {
  std::string home = dir + "/Contents/Home";
  fs::create_directories(home + "/bin");
  fs::create_directories(home + "/lib/jli");
  fs::create_directories(home + "/lib/security");
  fs::create_directories(dir + "/Contents/MacOS");
  for (const char* program : kPrograms) WriteFile(home + "/" + program, "#!/bin/sh\nexit 0\n");
  WriteFile(home + "/lib/modules", std::string(3000, 'm'));
  WriteFile(home + "/lib/jli/libjli.so", "jli");
  WriteFile(home + "/lib/security/cacerts", "store");
  WriteFile(home + "/release", "JAVA_VERSION=\"17\"\n");
  fs::create_symlink("../lib/modules", home + "/bin/modules-link");
  fs::create_symlink("../Home/lib/jli/libjli.so", dir + "/Contents/MacOS/libjli.so");
  return dir;
}

class RuntimeModesTest : public WrapperTest {
 protected:
  void ExpectProgramsExecutable(const std::string& jreFolder) {
    std::string alias = master_ + "/" + jreFolder;
    ASSERT_TRUE(Exists(alias + "/bin/java")) << alias;
    for (const char* program : kPrograms) {
      EXPECT_EQ(ModeOf(alias + "/" + program), 0755u) << program;
    }
    // The link's target is no program: the change never went through it.
    EXPECT_EQ(ModeOf(alias + "/lib/modules"), 0644u);
  }
};

TEST_F(RuntimeModesTest, FromTheTailAndFromTheUpdateServer) {
  std::string archive = MakeArchive(MakeSmallRuntime(dir_ / "small-runtime"),
                                    dir_ / "small-runtime.p2.l2", Signing::kSharedKey);

  WrapperRecipe offline;
  offline.runtimeArchive = archive;
  RunResult r = RunWrapper(Make(offline), {"QVPREPARE_FOR_LAUNCH_ONLY"});
  ASSERT_EQ(r.status, 0) << r.out;
  ExpectProgramsExecutable("Quvelta-Mac64JRE-100-complete");
  EXPECT_TRUE(Contains(r.log, "[ChMod] Executing chmod 755 \"")) << r.log;

  ClearLibrary();
  std::string root = dir_ / "www";
  fs::create_directories(root);
  fs::create_directories(dir_ / "nginx");
  packager::PublishOptions publish;
  publish.runtime = archive;
  publish.jreName = "Mac64JRE";
  publish.version = "123";
  publish.outFolder = root;
  publish.signingKey = SharedInputs().key;
  std::string error;
  ASSERT_TRUE(packager::PublishRuntime(publish, error)) << error;
  testsupport::NginxServer nginx(root, dir_ / "nginx");
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  WrapperRecipe online;
  online.appVersion = "";
  online.jreVersion = "";
  online.skipSystemJre = "1";
  online.updateUrl = nginx.Url("");
  r = RunWrapper(Make(online), {"QVPREPARE_FOR_LAUNCH_ONLY"});
  ASSERT_EQ(r.status, 0) << r.out;
  ExpectProgramsExecutable("Quvelta-Mac64JRE-123-complete");
}

TEST_F(RuntimeModesTest, CopiedFromTheMachine) {
  // A real runtime home on the search path (the search runs its java and
  // the component's compatibility class), whose helpers in lib/ are not
  // executable.
  std::string home = dir_ / "system/jdk";
  fs::create_directories(dir_ / "system");
  ASSERT_EQ(
      system(("cp -a '" + SharedInputs().dir + "/runtime/Contents/Home' '" + home + "'").c_str()),
      0);
  for (const char* program : kPrograms) {
    std::string path = home + "/" + program;
    if (!Exists(path)) WriteFile(path, "#!/bin/sh\nexit 1\n");
    if (program != std::string("bin/java")) chmod(path.c_str(), 0644);
  }

  WrapperRecipe recipe;
  recipe.appVersion = "";
  recipe.jreVersion = "";
  recipe.requiredJavaVersion = "0";
  RunOptions options;
  options.env = {"PATH=" + home + "/bin:" + std::string(getenv("PATH"))};
  RunResult r = RunWrapper(Make(recipe), {"QVPREPARE_FOR_LAUNCH_ONLY"}, options);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(Contains(r.out, "[JRESearch] JRE is valid, copying...\n")) << r.out;
  std::string alias = master_ + "/Quvelta-Mac64JRE-00000000000-complete";
  for (const char* program : kPrograms) {
    EXPECT_EQ(ModeOf(alias + "/" + program), 0755u) << program;
  }
}

}  // namespace
}  // namespace qv::wrappertest
