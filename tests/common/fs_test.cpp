/*
 * Checks the file system helpers against real folders: choosing a version folder, opening files by
 * ownership rules, making temporary folders, copying, deleting and renaming trees, setting modes,
 * and writing run logs. Most tests build a small tree in a TempDir, call one helper and then look
 * at its return value and at the disk. Where the log output matters, the call runs in a forked
 * child through CaptureInChild. Variables set in that child are lost to the parent, so results
 * come back as printed lines, an exit status or changes on disk. Cases that need folders of
 * another user are skipped unless the tests run as root.
 */
#include "common/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/helpers.h"
#include "common/log.h"
#include "common/process.h"
#include "common/runlog.h"
#include "tests/common/capture.h"
#include "tests/common/temp_dir.h"

namespace qv {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// Creates or truncates the file but not its parent folders, and reports no failure: a missing
// parent shows up only in a later check.
void Touch(const std::string& path, const std::string& content = "x") {
  std::ofstream(path) << content;
}

// A file that cannot be opened reads as an empty string, so a missing file fails the caller's
// comparison instead of throwing.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link gives its own mode and not its target's. The mask drops the file type
// bits, and a path that does not exist gives 0 because the struct starts zeroed.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The version is the third field between dashes and needs a fourth field after it: "Quvelta-App-5"
// has only three fields and gives -1. Leading digits count, so "12abc" gives 12, while a third
// field that is empty or starts with no digit gives 0.
TEST(VersionFolderTest, FolderVersion) {
  struct Case {
    const char* name;
    long want;
  } cases[] = {
      {"Quvelta-Mac64JRE-100-complete", 100}, {"Quvelta-App-5", -1}, {"Quvelta-App", -1},
      {"Quvelta-App-x-complete", 0},          {"Q-A-12abc-c", 12},   {"Q-A--c", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderVersion(c.name), c.want) << c.name;
}

// Versions compare as numbers, so 12 beats 3 although "3" sorts after "12" as text. The second
// field must equal the name exactly, case included: "Mac64JRE64" with version 200 is no match for
// "Mac64JRE". The first field is free, and a ".plugin" entry is not a version folder.
TEST(VersionFolderTest, PickFolderChoosesTheNewestExactName) {
  struct Case {
    std::vector<std::string> entries;
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {{"Quvelta-Mac64JRE-100-complete", "Quvelta-Mac64JRE-99-complete",
        "Quvelta-Mac64JRE-100-complete.plugin", "Quvelta-Mac64JRE64-200-complete"},
       "Mac64JRE",
       "Quvelta-Mac64JRE-100-complete"},
      {{"Other-Mac64JRE-7-complete"}, "Mac64JRE", "Other-Mac64JRE-7-complete"},
      {{"Quvelta-App-5"}, "App", std::nullopt},
      {{"Quvelta-app-9-complete", "ab"}, "App", std::nullopt},
      {{"Quvelta-App-3-complete", "Quvelta-App-12-complete", "QuveltaTemp-171-4-app"},
       "App",
       "Quvelta-App-12-complete"},
      {{}, "App", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that entries of one case cannot win in the next.
    TempDir dir;
    for (const auto& e : c.entries) stdfs::create_directory(dir / e);
    EXPECT_EQ(PickFolder(dir.path(), c.name), c.want) << c.name;
  }
  EXPECT_EQ(PickFolder("/nonexistent/folder", "App"), std::nullopt);
}

// What another local user could have planted among the versions, or what an
// earlier install left open to everyone.
TEST(VersionFolderTest, PickFolderTakesOnlyFoldersNobodyElseMayChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another user";
  constexpr uid_t kOther = 65534;
  TempDir dir;
  std::string foreign = dir / "foreign";
  stdfs::create_directories(foreign);
  // The mode is set by chmod after the folder is made, since the umask would take bits such as 022
  // out of a mode given at creation. A group of -1 tells chown to leave the group as it is.
  auto folder = [](const std::string& path, mode_t mode, uid_t owner) {
    stdfs::create_directories(path);
    chmod(path.c_str(), mode);
    if (chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << path;
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;  // of version 9, beside a good version 5
    std::string refusal;                            // "" : version 9 is taken
  } cases[] = {
      {"a link to a foreign folder",
       [&](const std::string& v) { stdfs::create_directory_symlink(foreign, v); },
       "it is a symbolic link"},
      {"a dangling link", [](const std::string& v) { stdfs::create_symlink("/nowhere", v); },
       "it is a symbolic link"},
      {"an empty file", [](const std::string& v) { Touch(v, ""); }, "it is not a folder"},
      {"a folder of another user", [&](const std::string& v) { folder(v, 0755, kOther); },
       "it belongs to user 65534"},
      {"a folder whose bundle is a link",
       [&](const std::string& v) {
         // The version folder itself is in order here, so the refusal can come only from the
         // bundle beside it, whose name is the version folder's plus ".plugin".
         folder(v, 0755, 0);
         stdfs::create_directory_symlink(foreign, v + ".plugin");
       },
       "its bundle: it is a symbolic link"},
      {"a bundle of another user",
       [&](const std::string& v) {
         folder(v, 0755, 0);
         folder(v + ".plugin", 0755, kOther);
       },
       "its bundle: it belongs to user 65534"},
      // Left open by an earlier install of this user: taken, and tightened.
      {"an own folder open to everyone", [&](const std::string& v) { folder(v, 0777, 0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir master;
    // Version 5 is the fallback: a refused version 9 must lead to the next best folder, not to an
    // empty result.
    stdfs::create_directory(master / "Quvelta-Mac64JRE-5-complete");
    std::string planted = master / "Quvelta-Mac64JRE-9-complete";
    c.plant(planted);
    std::optional<std::string> picked;
    auto run = testing::CaptureInChild([&] {
      // This assignment happens in the child's memory and never reaches the parent, which is why
      // the pick is also printed and the checks below read that line.
      picked = PickFolder(master.path(), "Mac64JRE");
      printf("picked=%s\n", picked.value_or("none").c_str());
    });
    if (c.refusal.empty()) {
      EXPECT_NE(run.out.find("picked=Quvelta-Mac64JRE-9-complete\n"), std::string::npos) << run.out;
      // 0777 without the write bits of group and others (022) is 0755. The child's chmod is on
      // disk, so the parent sees it.
      EXPECT_EQ(ModeOf(planted), 0755u);
      EXPECT_NE(run.out.find("[ChMod] Executing chmod go-w \"" + planted + "\"\n"),
                std::string::npos)
          << run.out;
    } else {
      EXPECT_NE(run.out.find("picked=Quvelta-Mac64JRE-5-complete\n"), std::string::npos) << run.out;
      EXPECT_NE(
          run.out.find("[PickFolder] Refusing Quvelta-Mac64JRE-9-complete: " + c.refusal + "\n"),
          std::string::npos)
          << run.out;
    }
  }

  // Seen by an ordinary user: root's folders (an install for all users)
  // count unless others may write to them, and a master folder that others
  // may change gives nothing at all.
  TempDir shared;
  // The child below gives up root, so it needs read and search permission here to reach the two
  // master folders.
  chmod(shared.path().c_str(), 0755);
  std::string master = shared / "master";
  folder(master, 0755, 0);
  folder(master + "/Quvelta-App-3-complete", 0755, 0);
  // 0757 gives write permission to others but not to the group. As the highest version it would be
  // picked if that bit were ignored; version 3 must win instead.
  folder(master + "/Quvelta-App-4-complete", 0757, 0);
  // Older than version 3, so it cannot be the pick. The last check of this test expects its mode
  // unchanged.
  folder(master + "/Quvelta-App-2-complete", 0777, kOther);
  std::string open = shared / "open";
  // The version inside is in order by itself, but whoever may write to the master folder could
  // swap it, so the result must be none.
  folder(open, 0777, 0);
  folder(open + "/Quvelta-App-3-complete", 0755, 0);
  auto user = testing::CaptureInChild([&] {
    // Giving up root cannot be undone, so it has to happen in the forked child. If it fails, the
    // child leaves without printing and the checks on its output fail.
    if (setuid(kOther) != 0) _exit(3);
    printf("master=%s\n", PickFolder(master, "App").value_or("none").c_str());
    printf("open=%s\n", PickFolder(open, "App").value_or("none").c_str());
  });
  EXPECT_NE(user.out.find("master=Quvelta-App-3-complete\n"), std::string::npos) << user.out;
  EXPECT_NE(user.out.find("[PickFolder] Refusing Quvelta-App-4-complete: others may write to it\n"),
            std::string::npos)
      << user.out;
  EXPECT_NE(user.out.find("open=none\n"), std::string::npos) << user.out;
  EXPECT_NE(user.out.find("[PickFolder] Refusing folder " + open + ": others may change it\n"),
            std::string::npos)
      << user.out;
  EXPECT_EQ(ModeOf(master + "/Quvelta-App-2-complete"), 0777u) << "tightened only by its owner";
}

// The files a run reads from its master folder count by the same rules as
// version folders, the folders on their way included.
TEST(VersionFolderTest, OpenTrustedFileTakesOnlyFilesNobodyElseMayChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  constexpr uid_t kOther = 65534;
  // The file master/QVApps/Name, with `changed` below the master folder
  // then given `mode` and `owner`.
  auto planted = [](std::string changed, mode_t mode, uid_t owner) {
    // Captures by value, because the returned function runs long after the arguments of this call
    // are gone.
    return [=](const std::string& m) {
      // The file is written before the mode and owner change, so `changed` can name the file, its
      // folder or, when empty, the master folder itself.
      Touch(m + "/QVApps/Name", "x");
      chmod((m + changed).c_str(), mode);
      if (chown((m + changed).c_str(), owner, static_cast<gid_t>(-1)) != 0) ADD_FAILURE();
    };
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& master)> plant;
    std::string refusal;  // "" : opened
  } cases[] = {
      {"an own file", planted("/QVApps/Name", 0644, 0), ""},
      {"an own file open to everyone, tightened", planted("/QVApps/Name", 0666, 0), ""},
      {"a file of another user", planted("/QVApps/Name", 0644, kOther), "it belongs to user 65534"},
      {"a link",
       [](const std::string& m) { stdfs::create_symlink("/etc/hostname", m + "/QVApps/Name"); },
       "it is a symbolic link"},
      {"a folder of another user on the way", planted("/QVApps", 0755, kOther),
       "QVApps belongs to user 65534"},
      {"a master folder of another user", planted("", 0777, kOther),
       "others may change its master folder"},
      {"no file", [](const std::string&) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir master;
    // Made before planting, since neither Touch nor create_symlink creates parent folders.
    stdfs::create_directory(master / "QVApps");
    c.plant(master.path());
    // Starts with a text no case expects, so a call that leaves `refused` untouched fails even
    // where the wanted refusal is empty.
    std::string refused = "unset";
    int fd = OpenTrustedFile(master.path(), {"QVApps", "Name"}, &refused);
    EXPECT_EQ(refused, c.refusal);
    // symlink_status does not follow links, so this asks whether an entry of that name is there at
    // all.
    bool exists = stdfs::exists(stdfs::symlink_status(master / "QVApps/Name"));
    // An empty refusal has two meanings: the file was opened, or there is none. For "no file" the
    // refusal is empty and `exists` is false, so the descriptor must be negative.
    EXPECT_EQ(fd >= 0, c.refusal.empty() && exists);
    if (fd >= 0) {
      close(fd);
      // Masks the write bits of group and others. 0644 passes as it is; 0666 passes only if the
      // call has removed them, leaving 0644.
      EXPECT_EQ(ModeOf(master / "QVApps/Name") & 022, 0u);
    }
  }
}

TEST(VersionFolderTest, EqualVersionsFirstListedWins) {
  TempDir dir;
  stdfs::create_directory(dir / "A-App-4-complete");
  stdfs::create_directory(dir / "B-App-4-complete");
  // Both folders have version 4, so the number cannot decide and the order of listing does.
  auto picked = PickFolder(dir.path(), "App");
  ASSERT_TRUE(picked);
  // Whatever the listing order is, the pick must be its first entry of the two.
  for (const auto& e : stdfs::directory_iterator(dir.path())) {
    // The folder holds just these two entries and does not change between the calls, so its first
    // entry now is also the one PickFolder met first.
    EXPECT_EQ(*picked, e.path().filename().string());
    break;
  }
}

TEST(VersionFolderTest, PathsOfVersionTempAndLaunchPropertiesFolders) {
  EXPECT_EQ(VersionFolderPath("/m", "Quvelta", 1234), "/m/Quvelta-Quvelta-1234-complete");
  TempDir dir;
  // QuveltaTemp-<seconds>-<entries>-<six letters or digits>-app
  auto countOf = [](const std::string& path) {
    std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(name.starts_with("QuveltaTemp-") && name.ends_with("-app")) << name;
    // 12 is the length of "QuveltaTemp-" and 4 that of "-app". For "QuveltaTemp-171-4-abc123-app"
    // the middle is "171-4-abc123", with dashes at 3 and 5: 12 - 5 - 1 = 6 characters follow the
    // last one, and the count between them is "4".
    std::string middle = name.substr(12, name.size() - 12 - 4);
    size_t dash = middle.find('-');
    size_t last = middle.rfind('-');
    EXPECT_EQ(middle.size() - last - 1, 6u) << name;
    return middle.substr(dash + 1, last - dash - 1);
  };
  std::string a = TempFolderPath(dir.path());
  EXPECT_EQ(countOf(a), "2");  // . and ..
  // The folder is still empty, so the count is the same and a call within the same second can
  // differ only in the six random characters.
  EXPECT_NE(TempFolderPath(dir.path()), a) << "the same second gives another name";
  stdfs::create_directory(a);
  // The count is of the parent's entries when the name is built: the folder just made raises it
  // from 2 to 3. The launch properties path below ends in the same count.
  EXPECT_EQ(countOf(TempFolderPath(dir.path())), "3");
  std::string props = LaunchPropertiesPath(dir.path());
  EXPECT_NE(props.find("/QVLaunchProperties-"), std::string::npos);
  EXPECT_TRUE(props.ends_with("-3")) << props;
  // A folder that cannot be listed counts as 0, without even the two dot entries.
  EXPECT_EQ(countOf(TempFolderPath(dir / "missing")), "0");
}

// Runs that start together each get a folder of their own, never one that
// another made (the seconds and the count alone are the same for them).
TEST(VersionFolderTest, TemporaryFoldersAreMadeExclusively) {
  TempDir dir;
  constexpr int kThreads = 4, kEach = 50;
  // Sized before the threads start and never resized while they run. Each thread appends to its
  // own list, so no lock is needed.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // A failed attempt adds nothing, so it shows up below as a list shorter than 50.
        if (std::optional<std::string> folder = MakeTempFolder(dir.path())) {
          made[t].push_back(*folder);
        }
      }
    });
  }
  // The lists may be read only after every thread has ended.
  for (std::thread& t : threads) t.join();
  std::set<std::string> distinct;
  for (const auto& list : made) {
    EXPECT_EQ(list.size(), static_cast<size_t>(kEach));
    distinct.insert(list.begin(), list.end());
  }
  // The set merges equal paths, so 4 * 50 = 200 entries means that no two calls returned the same
  // folder.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  for (const std::string& folder : distinct) {
    ASSERT_TRUE(stdfs::is_directory(folder)) << folder;
    EXPECT_EQ(ModeOf(folder), 0755u) << folder;
  }

  // Cleared first, so that an ENOENT found afterwards was set by this call and is not left from an
  // earlier one.
  errno = 0;
  EXPECT_FALSE(MakeTempFolder(dir / "missing"));
  EXPECT_EQ(errno, ENOENT);
}

TEST(FolderTest, EnsureFolder) {
  TempDir dir;
  std::string made = dir / "new";
  umask(022);
  // With no umask, the kernel takes no bits away, so the 0755 checked below has to come from
  // EnsureFolder itself.
  umask(0);
  EXPECT_EQ(EnsureFolder(made), 0);
  // The umask belongs to the whole process; put back so that later tests do not create files open
  // to everyone.
  umask(022);
  EXPECT_EQ(ModeOf(made), 0755u) << "never writable by group or others";
  chmod(made.c_str(), 0700);
  EXPECT_EQ(EnsureFolder(made), 0);
  EXPECT_EQ(ModeOf(made), 0700u) << "an existing folder keeps its mode";
  // Parents are not created: a path with more than one missing level fails with -1.
  EXPECT_EQ(EnsureFolder(dir / "no/such/parent"), -1);
}

TEST(FolderTest, DeleteFolderEmptiesButNeverFollowsLinks) {
  TempDir dir;
  std::string victim = dir / "victim", other = dir / "other";
  stdfs::create_directories(victim + "/sub/deeper");
  stdfs::create_directories(other);
  // A hidden name, to show that deleting passes over "." and ".." but not over other names that
  // start with a dot.
  Touch(victim + "/.a");
  Touch(victim + "/sub/deeper/f");
  Touch(other + "/keep");
  // Following this link would delete `keep` in the other folder; the link itself must go, and its
  // target must stay.
  stdfs::create_directory_symlink(other, victim + "/link");
  stdfs::create_symlink(other + "/keep", victim + "/filelink");

  EXPECT_EQ(DeleteFolder(victim), 0);
  // The folder itself stays, and 0 is returned for emptying it. A link or a missing path given as
  // the folder returns 1 instead.
  EXPECT_TRUE(stdfs::is_directory(victim));
  EXPECT_TRUE(stdfs::is_empty(victim));
  EXPECT_TRUE(stdfs::exists(other + "/keep"));

  // A link given as the folder itself is not walked into either.
  std::string linkToOther = dir / "linked";
  stdfs::create_directory_symlink(other, linkToOther);
  EXPECT_EQ(DeleteFolder(linkToOther), 1);
  EXPECT_TRUE(stdfs::exists(other + "/keep"));
  EXPECT_EQ(DeleteFolder(dir / "missing"), 1);
}

TEST(FolderTest, CopyFolderCopiesTreesAndFollowsLinks) {
  TempDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  stdfs::create_directories(src + "/a/b");
  // 120000 bytes make two full chunks and one of 20000, so the short last chunk is checked too.
  std::string big(120000, 'q');  // more than two 50000-byte chunks
  Touch(src + "/a/b/big", big);
  Touch(src + "/top", "t");
  stdfs::create_symlink(src + "/top", src + "/alias");
  // The target folder is made by the caller; copying into a missing one is a failure, as the next
  // test shows.
  stdfs::create_directory(dst);
  EXPECT_EQ(CopyFolder(src, dst), 0);
  EXPECT_EQ(Slurp(dst + "/a/b/big"), big);
  EXPECT_EQ(Slurp(dst + "/alias"), "t");
  // The copy of a link is a plain file with the target's content, so the copied tree does not
  // depend on the source.
  EXPECT_FALSE(stdfs::is_symlink(dst + "/alias"));
  EXPECT_EQ(CopyFolder(dir / "missing", dst), 1);

  if (geteuid() != 0) {  // root reads anything
    chmod((src + "/top").c_str(), 0);
    EXPECT_NE(CopyFolder(src, dst), 0);
  }
  CopyFile(src + "/a/b/big", dir / "single");
  EXPECT_EQ(Slurp(dir / "single"), big);
}

// Every copy that fails says why, after the line it always wrote: a full
// disk, a missing folder and a missing file are told apart.
TEST(FolderTest, FailedCopiesNameTheirCause) {
  TempDir dir;
  // Goes to /dev/full below, which opens normally and then fails each write with "No space left on
  // device". That reaches the error path for writing, apart from the ones for opening.
  Touch(dir / "source", std::string(120000, 's'));
  stdfs::create_directories(dir / "tree");
  Touch(dir / "tree/file", "f");
  struct Case {
    const char* name;
    std::function<void()> copy;
    std::string line;
  } cases[] = {
      {"file onto a full disk", [&] { CopyFile(dir / "source", "/dev/full"); },
       "[Extractor] *************************** Failed to copy /dev/full (No space left on "
       "device)\n"},
      {"file into a missing folder", [&] { CopyFile(dir / "source", dir / "none/target"); },
       "Unable to open destination file for copy " + (dir / "none/target") +
           " (No such file or directory)\n"},
      {"missing file", [&] { CopyFile(dir / "absent", dir / "target"); },
       "Unable to open source file for copy " + (dir / "absent") +
           " (No such file or directory)\n"},
      {"folder into a missing folder", [&] { CopyFolder(dir / "tree", dir / "none"); },
       "[CopyFolder] *************************** Unable to open destination file for copy " +
           (dir / "none/file") + " (No such file or directory)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the log line is checked. For the folder copy it names the file that could not be
    // opened, "none/file", and not the missing folder.
    auto run = testing::CaptureInChild([&] { c.copy(); });
    EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
  }
}

TEST(FolderTest, RenameFolderReplacesAnExistingTarget) {
  TempDir dir;
  std::string from = dir / "from", to = dir / "to";
  stdfs::create_directories(from);
  Touch(from + "/new");
  // A rename onto a folder that is not empty fails in the kernel, so this target works only if
  // RenameFolder clears it out of the way first.
  stdfs::create_directories(to + "/old/deep");
  Touch(to + "/old/deep/x");
  RenameFolder(from, to);
  EXPECT_FALSE(stdfs::exists(from));
  EXPECT_TRUE(stdfs::exists(to + "/new"));
  EXPECT_FALSE(stdfs::exists(to + "/old"));
}

TEST(FolderTest, RenameFolderThatKeepsFailingReportsItAndKeepsTheSource) {
  // A target inside a folder that cannot be written: rename and move fail
  // every round. Root ignores modes, so use a target whose parent is a file
  // instead. No copy is made into the target: it would show a partly filled
  // folder under its final name.
  TempDir dir;
  std::string from = dir / "from";
  stdfs::create_directories(from);
  Touch(from + "/f");
  Touch(dir / "plainfile");
  // The return value of RenameFolder becomes the child's exit status, where the parent can read
  // it.
  auto c = testing::CaptureInChild([&] { _exit(RenameFolder(from, dir / "plainfile/target")); });
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("[Rename] [FAIL] Could not rename"), std::string::npos);
  EXPECT_EQ(c.out.find("[Rename] Copied"), std::string::npos);
  EXPECT_TRUE(stdfs::exists(from + "/f")) << "the source is kept";
  size_t rounds = 0;
  // Stepping one past each match finds the next one. The final "[Rename] [FAIL] Could not rename"
  // line does not contain the searched text, so the count is of failed rounds alone.
  for (size_t p = 0; (p = c.out.find("[Rename] Could not rename", p)) != std::string::npos; ++p)
    ++rounds;
  EXPECT_EQ(rounds, 10u);
}

TEST(FolderTest, ModeHelpers) {
  TempDir dir;
  std::string tree = dir / "tree";
  stdfs::create_directories(tree + "/bin");
  Touch(tree + "/bin/tool");
  chmod((tree + "/bin/tool").c_str(), 0600);
  stdfs::create_symlink("/etc/hostname", tree + "/link");
  // The link in the tree points at this file. Its mode is noted first, because a recursive change
  // that followed links would alter it when run as root.
  mode_t etcMode = ModeOf("/etc/hostname");
  auto c = testing::CaptureInChild([&] { ChModTreeExec(tree); });
  EXPECT_NE(c.out.find("[ChMod] Executing chmod -R a+x \"" + tree + "\"\n"), std::string::npos);
  // The child has already changed the modes on disk; adding the same bits again makes no
  // difference.
  ChModTreeExec(tree);
  // 0600 with a+x (0111) added is 0711: read and write for group and others are not granted.
  EXPECT_EQ(ModeOf(tree + "/bin/tool"), 0711u);
  ChModTree755(tree);
  EXPECT_EQ(ModeOf(tree + "/bin/tool"), 0755u);
  EXPECT_EQ(ModeOf("/etc/hostname"), etcMode) << "links are not followed";
  chmod(tree.c_str(), 0700);
  ChMod755(tree);
  EXPECT_EQ(ModeOf(tree), 0755u);
}

// Runs inside the sandbox: the user database's home is a throwaway folder.
TEST(SharedDirTest, ByInstallType) {
  auto home = UserHome();
  ASSERT_TRUE(home);
  // The calls below write under the user's home, so the test stops here unless the sandbox has
  // replaced it.
  ASSERT_NE(getenv("QV_SANDBOX_HOME"), nullptr) << "must run under tests/sandbox.sh";
  EXPECT_EQ(SharedDir("perm_all"), "/Library/Application Support");
  std::string userDir = *home + "/Library/Application Support";
  EXPECT_EQ(SharedDir("perm_user"), userDir);
  // For a user install the folder must be there when the call returns, not just be named.
  EXPECT_TRUE(stdfs::is_directory(userDir));
  auto c = testing::CaptureInChild([] { SharedDir("temp"); });
  EXPECT_NE(c.out.find("Temporary install\n"), std::string::npos);
  EXPECT_NE(c.out.find("HomeDir is " + *home + "\n"), std::string::npos);
  EXPECT_EQ(MasterFolder(userDir, "Acme Chat"), userDir + "/Quvelta-Acme Chat");
}

// The programs end with status 1 when the home cannot be found.
TEST(SharedDirTest, AUserWithoutHomeEndsTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user the database does not know";
  auto c = testing::CaptureInChild([] {
    // Status 3 sets a failed change of user apart from the 0 and 1 that the next statement can
    // give.
    if (setuid(54321) != 0) _exit(3);
    // OwnFolder is called only when SharedDir has given an empty path; the status is 1 only if
    // both are empty.
    EndProcess(SharedDir("perm_user").empty() && OwnFolder("perm_all", "App", "/m").empty() ? 1
                                                                                            : 0);
  });
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("ERROR: Unable to get shared dir!"), std::string::npos) << c.out;
}

TEST(RunLogTest, OpensANewFileInTheMasterFolder) {
  TempDir dir;
  std::string master = dir / "Quvelta-App";
  auto c = testing::CaptureInChild([&] {
    umask(022);
    OpenRunLog(master);
    LogLine("in the file\n");
    CloseLog();
  });
  EXPECT_EQ(ModeOf(master), 0755u);
  // A run's log names its arguments: its folder and the file are the
  // user's alone.
  EXPECT_EQ(ModeOf(master + "/logs"), 0700u);
  std::vector<std::string> files;
  for (const auto& e : stdfs::directory_iterator(master + "/logs"))
    files.push_back(e.path().filename().string());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ModeOf(master + "/logs/" + files[0]), 0600u);
  // Wrapper-YYYY-MM-DD-HH-MM-SS-mmm.log
  EXPECT_EQ(files[0].size(), std::string("Wrapper-2024-03-05-14-07-09-042.log").size()) << files[0];
  EXPECT_TRUE(files[0].starts_with("Wrapper-") && files[0].ends_with(".log"));
  EXPECT_NE(c.out.find("[Extractor] Logging to " + master + "/logs/" + files[0] + "\n"),
            std::string::npos);
  std::string text = Slurp(master + "/logs/" + files[0]);
  EXPECT_EQ(text.find("Logging to"), std::string::npos) << "that line precedes the file";
  EXPECT_NE(text.find("in the file\n"), std::string::npos);
  // CloseLog writes its line before the file is closed, which makes it the last line of a complete
  // log.
  EXPECT_TRUE(text.ends_with("[Utils] Closing logging file.\n"));

  // Left open by an earlier install, the master folder is tightened; a log
  // folder planted as a link is not written through.
  std::string open = dir / "Quvelta-Open";
  std::string elsewhere = dir / "elsewhere";
  stdfs::create_directories(elsewhere);
  stdfs::create_directories(open);
  chmod(open.c_str(), 0777);
  stdfs::create_directory_symlink(elsewhere, open + "/logs");
  auto planted = testing::CaptureInChild([&] {
    OpenRunLog(open);
    LogLine("not in a file\n");
  });
  // The open master folder is tightened from 0777 to 0755 even though no log file could be opened
  // in it.
  EXPECT_EQ(ModeOf(open), 0755u);
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
  EXPECT_NE(planted.out.find("[Extractor] Not logging to a file: " + open +
                             "/logs it is a symbolic link\n"),
            std::string::npos)
      << planted.out;

  // A master folder that cannot be made: standard output only, no error.
  Touch(dir / "file");
  // The master folder's parent is a plain file, so making it fails even for root, who would get
  // past a mode.
  auto d = testing::CaptureInChild([&] {
    OpenRunLog(dir / "file/master");
    LogLine("still logging\n");
  });
  EXPECT_NE(d.out.find("still logging"), std::string::npos);
}

// The run log a run opened, from its "Logging to" line.
std::string OpenedRunLog(const std::string& out) {
  const std::string marker = "[Extractor] Logging to ";
  size_t at = out.find(marker);
  // An empty result means that the run announced no log file.
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at);
  std::string path = out.substr(at + marker.size(), end - at - marker.size());
  // Keeps the file name alone, so that it can be compared with directory entries.
  return path.substr(path.rfind('/') + 1);
}

// Directory order is not defined, so names are sorted before comparing. Links and folders are
// listed too; a missing folder throws.
std::vector<std::string> SortedEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RunLogTest, TwelveStartsLeaveTheNewestTen) {
  TempDir dir;
  std::string master = dir / "Quvelta-App";
  std::vector<std::string> opened;
  for (int run = 0; run < 12; ++run) {
    // Names differ by their milliseconds.
    usleep(3000);
    auto c = testing::CaptureInChild([&] {
      OpenRunLog(master);
      CloseLog();
    });
    opened.push_back(OpenedRunLog(c.out));
    // Ten logs are left when the twelfth run starts; its own makes eleven, so exactly one is
    // removed.
    if (run == 11) {
      EXPECT_NE(c.out.find("[Extractor] Removed 1 old run logs from " + master + "/logs\n"),
                std::string::npos)
          << c.out;
    }
  }
  // The stamps have a fixed width, so sorting the names puts the runs in order of time. Twelve
  // started and ten are kept, so the first two are gone.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(SortedEntries(master + "/logs"),
            std::vector<std::string>(opened.begin() + 2, opened.end()));
}

// Runs released at one moment open their logs within a millisecond or two
// of each other: each gets a file of its own, and no log holds another
// run's lines or loses its own.
TEST(RunLogTest, RunsStartingTogetherNeverShareALog) {
  TempDir dir;
  std::string master = dir / "Quvelta-App";
  stdfs::create_directories(master + "/logs");
  // Fewer than are kept, so that no run's pruning takes another's log.
  constexpr int kRuns = static_cast<int>(kKeptRunLogs) - 1;
  // Nothing is ever written to this pipe. The children block on reading it until the last copy of
  // its write end is closed, which releases them together.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int run = 0; run < kRuns; ++run) {
    // Output still in the buffer would be copied into the child by fork.
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child that kept its own copy of the write end would wait for itself and never see the
      // end of the pipe.
      close(gate[1]);
      char byte;
      (void)read(gate[0], &byte, 1);  // returns when the parent closes the gate
      // Each run's standard output goes to a file of its own, from which the parent later learns
      // the log that run opened.
      std::string out = dir / ("out-" + std::to_string(run));
      if (!freopen(out.c_str(), "w", stdout)) _exit(2);
      OpenRunLog(master);
      LogLine("this is run %d\n", run);
      CloseLog();
      fflush(stdout);
      _exit(0);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  // Logs are read only after all runs have ended, so none is seen half written.
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> opened;
  std::vector<std::string> names(kRuns);
  for (int run = 0; run < kRuns; ++run) {
    names[run] = OpenedRunLog(Slurp(dir / ("out-" + std::to_string(run))));
    EXPECT_FALSE(names[run].empty()) << run;
    opened.insert(names[run]);
  }
  EXPECT_EQ(opened.size(), static_cast<size_t>(kRuns)) << "two runs opened one file";
  EXPECT_EQ(SortedEntries(master + "/logs").size(), static_cast<size_t>(kRuns));
  for (int run = 0; run < kRuns; ++run) {
    std::string text = Slurp(master + "/logs/" + names[run]);
    // The first line of any run must be at the same place as this run's own line. The newline
    // keeps run 1 from matching a number that merely begins with 1.
    EXPECT_EQ(text.find("this is run "), text.find("this is run " + std::to_string(run) + "\n"))
        << names[run] << ":\n"
        << text;
    // First and last match at one place means that no second run's line is in this log.
    EXPECT_EQ(text.find("this is run "), text.rfind("this is run ")) << text;
    EXPECT_TRUE(text.ends_with("[Utils] Closing logging file.\n")) << text;
  }
}

TEST(RunLogTest, PruningRemovesOnlyOlderRunLogFiles) {
  TempDir dir;
  auto stamped = [](int year, int n) {
    char name[64];
    snprintf(name, sizeof name, "Wrapper-%04d-01-02-03-04-05-%03d.log", year, n);
    return std::string(name);
  };
  struct Case {
    const char* name;
    int year;  // of the earlier logs: before this run, or after it (a clock set back)
  } cases[] = {{"earlier logs", 2001}, {"logs stamped later than this run", 2999}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string master = dir / c.name;
    std::string logs = master + "/logs";
    stdfs::create_directories(logs);
    // Four milliseconds with three runs each: the plain name, then "-1" and
    // "-2", oldest first.
    std::vector<std::string> earlier;
    for (int n = 0; n < 12; ++n) {
      // For n = 5 the milliseconds are 5 / 3 = 1 and the remainder is 2, which gives
      // "Wrapper-2001-01-02-03-04-05-001-2.log". The 4 places the number before ".log".
      std::string name = stamped(c.year, n / 3);
      if (n % 3) name.insert(name.size() - 4, "-" + std::to_string(n % 3));
      earlier.push_back(name);
      Touch(logs + "/" + name);
    }
    // Not run logs: a link with a run log's name (and its target), a folder
    // with one, other names.
    for (const char* suffix : {"-0", "-100", "-x", "-01"})
      Touch(logs + "/Wrapper-1990-01-02-03-04-05-000" + suffix + ".log");
    std::string target = dir / (std::string(c.name) + "-target");
    Touch(target);
    // Stamped 1990, so this link and the folder below would be the first to go if pruning looked
    // at names alone.
    stdfs::create_symlink(target, logs + "/" + stamped(1990, 0));
    stdfs::create_directory(logs + "/" + stamped(1990, 1));
    Touch(logs + "/Wrapper-notes.log");
    Touch(logs + "/Wrapper-1990-01-02-03-04-05-00x.log");

    auto run = testing::CaptureInChild([&] {
      OpenRunLog(master);
      CloseLog();
    });
    std::string current = OpenedRunLog(run.out);
    // What must stay: this run's own log, even when the earlier ones carry later stamps, and the
    // entries that are not run logs, which do not use up any of the ten places.
    std::vector<std::string> want = {current, stamped(1990, 0), stamped(1990, 1),
                                     "Wrapper-1990-01-02-03-04-05-00x.log", "Wrapper-notes.log"};
    for (const char* suffix : {"-0", "-100", "-x", "-01"})
      want.push_back(std::string("Wrapper-1990-01-02-03-04-05-000") + suffix + ".log");
    // Twelve earlier logs and the current one make 13. Ten are kept, so the three oldest go: n = 0
    // to 2, the whole first millisecond.
    for (int n = 3; n < 12; ++n) want.push_back(earlier[n]);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(SortedEntries(logs), want);
    EXPECT_TRUE(stdfs::exists(target));
  }
}

}  // namespace
}  // namespace qv
