// The wrapper's first install and the updater install through the same
// installation: version 2 of an application, installed by a bundle of
// version 2 and by the updater of a bundle of version 1, leaves the same
// version folder (its files, their modes and bytes), and nothing else
// behind (no temporary folder, no download).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/update/update_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

// Every entry below `folder`: its mode and, for a file, its bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) what += ":" + Slurp(e.path());
    entries[fs::relative(e.path(), folder)] = what;
  }
  return entries;
}

TEST_F(UpdateTest, TheUpdaterAndAFirstInstallLeaveTheSameVersionFolder) {
  const std::string v2 = "/Quvelta-Hello-2-complete";
  struct Case {
    const char* name;
    std::function<void()> install;
  } cases[] = {
      {"a first install by a bundle of version 2",
       [&] {
         Publish("2");
         std::vector<std::string> args = {"wrap",         "--out", "dist/Hello2.app",
                                          "--update-url", url_,    "--skip-system-jre"};
         for (const std::string& a : AppArgs("2")) args.push_back(a);
         Must(Packager(), args);
         StartRuns("2", "dist/Hello2.app");
         WaitForUpdaters(1);
       }},
      {"the updater of a bundle of version 1",
       [&] {
         Publish("1");
         WrapV1(false);
         StartRuns("1");
         WaitForUpdaters(1);
         Publish("2");
         StartRuns("1");
         std::string logs = WaitForUpdaters(2);
         EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 2")) << logs;
       }},
  };
  std::vector<std::map<std::string, std::string>> folders;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Master());
    fs::remove_all(work_ + "/site");
    fs::create_directories(work_ + "/site");
    c.install();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::is_directory(Master() + v2));
    EXPECT_EQ(MasterEntries("QuveltaTemp-"), std::vector<std::string>{});
    if (fs::exists(Master() + "/QuveltaUpdates")) {
      EXPECT_TRUE(fs::is_empty(Master() + "/QuveltaUpdates"));
    }
    folders.push_back(Snapshot(Master() + v2));
  }
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_FALSE(folders[0].empty());
  EXPECT_EQ(folders[0], folders[1]);
}

}  // namespace
}  // namespace qv::wrappertest
