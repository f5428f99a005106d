// The installation that the wrapper's stages and the updater both install
// through, over one table of cases: a first install, a version made from an
// installed one plus changes, a runtime, and failures in the middle. Each
// case ends with the master folder's entries it must leave, and nothing of
// a failed step (no temporary folder, no download) may stay.
#include "install/installation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "archive/streamer.h"
#include "common/layout.h"
#include "delta/delta_writer.h"
#include "tests/archive/archive_fixtures.h"
#include "tests/common/temp_dir.h"

namespace qv::install {
namespace {

namespace fs = std::filesystem;
using packager::ArchiveWriter;
using testing::Listing;

// `bytes` as an archive file the installation extracts, at `path`.
std::string ArchiveFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << testing::Compressed(bytes);
  return path;
}

std::string SignedApp(const std::string& version) {
  return testing::Signed([&](ArchiveWriter& w) {
    w.AddFolder("lib");
    w.AddData(0, "lib/a.jar", "library");
    w.AddData(0, "app.txt", "version " + version);
  });
}

std::vector<std::string> Entries(const std::string& master) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(master)) {
    std::string name = e.path().filename();
    if (name != "QVInstallLock") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Case {
  const char* name;
  // Drives one installation; returns the status of its last step.
  std::function<Status(Installation&, const std::string& work)> run;
  Status::Code want;
  std::vector<std::string> entries;  // the master folder's, after the run
};

const std::string kV1 = layout::VersionFolderName("App", 1);
const std::string kV2 = layout::VersionFolderName("App", 2);

// Version 1 installed from its archive: the first install.
Status FirstInstall(Installation& i, const std::string& work) {
  std::string temp;
  if (Status s = i.NewFolder(temp); !s.ok()) return s;
  if (Status s = i.Extract(ArchiveFile(work + "/v1.p2.l2", SignedApp("1")), temp); !s.ok())
    return s;
  return i.Publish(temp, i.masterFolder() + "/" + kV1);
}

// Version 1 installed, then `file` of it taken into a new folder.
std::function<Status(Installation&, const std::string&)> TakeFromV1(std::string file) {
  return [file](Installation& i, const std::string& work) {
    if (Status s = FirstInstall(i, work); !s.ok()) return s;
    std::string temp;
    if (Status s = i.NewFolder(temp); !s.ok()) return s;
    return i.TakeFiles(i.masterFolder() + "/" + kV1, {file}, temp);
  };
}

// Version 1 installed, then version 2 built from it and a delta made from
// the two archives' files; `spoil` changes version 1 first. A refused
// build's folder is discarded at once.
std::function<Status(Installation&, const std::string&)> FromDelta(
    std::function<void(const std::string& v1)> spoil = {}) {
  return [spoil](Installation& i, const std::string& work) {
    if (Status s = FirstInstall(i, work); !s.ok()) return s;
    std::string v1 = i.masterFolder() + "/" + kV1, v2 = work + "/v2";
    fs::create_directories(v2);
    if (Status s = ExtractArchiveFromFile(ArchiveFile(work + "/v2.p2.l2", SignedApp("2")), v2);
        !s.ok())
      return s;
    std::string file = work + "/1-2.delta";
    delta::DeltaIdentity identity{"application", "App", 1, 2};
    if (Status s = delta::MakeDelta(v1, v2, identity, testing::TestKey(), file); !s.ok()) return s;
    if (spoil) spoil(v1);
    std::unique_ptr<delta::DeltaFile> opened;
    if (Status s = delta::DeltaFile::Open(file, SignatureKey(), opened); !s.ok()) return s;
    std::string temp;
    if (Status s = i.NewFolder(temp); !s.ok()) return s;
    if (Status s = i.BuildFromDelta(*opened, identity, v1, temp); !s.ok()) {
      EXPECT_TRUE(i.Discard(temp).ok());
      EXPECT_FALSE(fs::exists(temp));
      return s;
    }
    EXPECT_EQ(Listing(temp), Listing(v2));
    return i.Publish(temp, i.masterFolder() + "/" + kV2);
  };
}

TEST(Installation, TableOfInstalls) {
  testing::UseVerificationKey(true);
  std::vector<Case> cases = {
      {"a first install", FirstInstall, Status::Code::kOk, {kV1}},
      {"version 2 from version 1 plus its changes",
       [](Installation& i, const std::string& work) {
         if (Status s = FirstInstall(i, work); !s.ok()) return s;
         std::string temp;
         if (Status s = i.NewFolder(temp); !s.ok()) return s;
         std::string changes =
             testing::Signed([](ArchiveWriter& w) { w.AddData(0, "app.txt", "version 2"); });
         if (Status s = i.TakeFiles(i.masterFolder() + "/" + kV1, {"lib/a.jar"}, temp); !s.ok())
           return s;
         if (Status s = i.Extract(ArchiveFile(work + "/d.p2.l2", changes), temp); !s.ok()) return s;
         return i.Publish(temp, i.masterFolder() + "/" + kV2);
       },
       Status::Code::kOk,
       {kV1, kV2}},
      {"version 2 from version 1 and its delta", FromDelta(), Status::Code::kOk, {kV1, kV2}},
      {"a delta whose base was edited",
       FromDelta([](const std::string& v1) { std::ofstream(v1 + "/app.txt") << "edited"; }),
       Status::Code::kRefused,
       {kV1}},
      {"a runtime",
       [](Installation& i, const std::string& work) {
         std::string temp;
         if (Status s = i.NewFolder(temp); !s.ok()) return s;
         std::string runtime = testing::Signed([](ArchiveWriter& w) {
           w.AddFolder("Contents/Home/bin");
           w.AddData(0, "Contents/Home/bin/java", "#!/bin/sh\n");
           w.AddFolder("Contents/MacOS");
         });
         if (Status s = i.Extract(ArchiveFile(work + "/r.p2.l2", runtime), temp); !s.ok()) return s;
         return i.PublishRuntime(temp,
                                 i.masterFolder() + "/" + layout::VersionFolderName("JRE", 17));
       },
       Status::Code::kOk,
       {layout::VersionFolderName("JRE", 17), layout::VersionFolderName("JRE", 17) + ".plugin"}},
      {"an archive cut short after a version was put in place",
       [](Installation& i, const std::string& work) {
         if (Status s = FirstInstall(i, work); !s.ok()) return s;
         std::string download = work + "/master/QuveltaUpdates-v2";
         std::string bytes = testing::Compressed(SignedApp("2"));
         std::ofstream(download, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
         i.OwnDownload(download);
         std::string temp;
         if (Status s = i.NewFolder(temp); !s.ok()) return s;
         return i.Extract(download, temp);
       },
       Status::Code::kIncomplete,
       {kV1}},
      {"an archive that does not verify",
       [](Installation& i, const std::string& work) {
         std::string temp;
         if (Status s = i.NewFolder(temp); !s.ok()) return s;
         std::string unsigned_ =
             testing::Archive([](ArchiveWriter& w) { w.AddData(0, "app.txt", "unsigned"); });
         return i.Extract(ArchiveFile(work + "/u.p2.l2", unsigned_), temp);
       },
       Status::Code::kRefused,
       {}},
      {"a file of an installed version that is not there",
       TakeFromV1("lib/gone.jar"),
       Status::Code::kSystem,
       {kV1}},
      {"a file name that leaves its folder",
       TakeFromV1("../v1.p2.l2"),
       Status::Code::kRefused,
       {kV1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir work;
    std::string master = work.path() + "/master";
    Status status;
    {
      Installation installation(master);
      ASSERT_TRUE(installation.Lock().ok());
      ASSERT_TRUE(installation.locked());
      status = c.run(installation, work.path());
      EXPECT_EQ(status.code(), c.want) << status.message();
      EXPECT_EQ(status.ok(), status.message().empty()) << status.message();
    }
    // The installation is gone: whatever it did not publish went with it.
    EXPECT_EQ(Entries(master), c.entries);
  }
}

// A version made from an installed one shares the installed files' bytes.
TEST(Installation, TakenFilesAreTheInstalledOnes) {
  testing::UseVerificationKey(true);
  testing::TempDir work;
  Installation installation(work.path() + "/master");
  ASSERT_TRUE(installation.Lock().ok());
  ASSERT_TRUE(FirstInstall(installation, work.path()).ok());
  std::string v1 = installation.masterFolder() + "/" + kV1;
  std::string temp;
  ASSERT_TRUE(installation.NewFolder(temp).ok());
  ASSERT_TRUE(installation.TakeFiles(v1, {"lib/a.jar", "app.txt"}, temp).ok());
  EXPECT_EQ(Listing(temp), Listing(v1));
  struct stat a {
  }, b{};
  ASSERT_EQ(stat((v1 + "/lib/a.jar").c_str(), &a), 0);
  ASSERT_EQ(stat((temp + "/lib/a.jar").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "a hard link on one file system";
  EXPECT_EQ(installation.published(), std::vector<std::string>{kV1});
}

// A run that waits for another's install gives up after the lock's wait.
TEST(Installation, AWaitThatTimesOutIsRefused) {
  testing::TempDir work;
  std::string master = work.path() + "/master";
  Installation holder(master);
  ASSERT_TRUE(holder.Lock().ok());
  InstallLockOptions shortWait;
  shortWait.wait = std::chrono::milliseconds(300);
  Installation waiter(master, shortWait);
  bool waited = false;
  Status status = waiter.Lock(&waited);
  EXPECT_EQ(status.code(), Status::Code::kRefused);
  EXPECT_TRUE(waited);
  EXPECT_FALSE(waiter.locked());
  holder.Unlock();
  EXPECT_TRUE(waiter.Lock().ok());
}

}  // namespace
}  // namespace qv::install
