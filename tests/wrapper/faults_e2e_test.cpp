// The real wrapper on damaged or incomplete packages and in folders it
// cannot write: every such run ends with its status and leaves nothing that
// a later run would take for an installed version.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/test_dir.h"
#include "tests/wrapper/wrapper_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Folders whose names say "installed" ("-complete"), runtime bundles aside.
Strings CompleteFolders(const std::string& master) {
  Strings found;
  for (const std::string& e : Entries(master)) {
    if (e.size() > 9 && e.compare(e.size() - 9, 9, "-complete") == 0) found.push_back(e);
  }
  return found;
}

class WrapperFaultTest : public WrapperTest {};

// A byte in the middle of a file flipped.
std::string Corrupted(const std::string& from, const std::string& to) {
  std::string bytes = ReadFile(from);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
  WriteFile(to, bytes);
  return to;
}

TEST_F(WrapperFaultTest, TamperedEntriesAndArchivesEndTheRun) {
  const Inputs& in = SharedInputs();
  std::string work = dir_ / "tamper";
  fs::create_directories(work);
  std::string otherKeyComponent =
      MakeArchive(in.dir + "/component", work + "/other.p2.l2", Signing::kOtherKey);
  std::string unsignedComponent =
      MakeArchive(in.dir + "/component", work + "/unsigned.p2.l2", Signing::kUnsigned);
  std::string otherKeyApp = MakeArchive(in.dir + "/app", work + "/app.p2.l2", Signing::kOtherKey);
  std::string corruptRuntime = Corrupted(in.runtimeArchive, work + "/runtime.p2.l2");
  // The runtime entry's length says more than the tail still holds.
  std::string runtimeEntry = EntryFile(work + "/e6", 0, "runtime.p2.l2", in.runtimeArchive);
  std::string cutEntry = work + "/e6-cut";
  WriteFile(cutEntry, ReadFile(runtimeEntry).substr(0, fs::file_size(runtimeEntry) / 2));

  struct Case {
    const char* name;
    int index;
    std::string entry;
    std::string notInstalled;  // the component whose version folder must not appear
  } cases[] = {
      {"component signed by another key", 2,
       EntryFile(work + "/e3a", 0, "c.p2.l2", otherKeyComponent), "Quvelta-Quvelta-"},
      {"component without a signature", 2,
       EntryFile(work + "/e3b", 0, "c.p2.l2", unsignedComponent), "Quvelta-Quvelta-"},
      {"runtime with a corrupted byte", 5, EntryFile(work + "/e6a", 0, "r.p2.l2", corruptRuntime),
       "Quvelta-Mac64JRE-"},
      {"runtime cut short", 5, cutEntry, "Quvelta-Mac64JRE-"},
      {"application signed by another key", 6, EntryFile(work + "/e7a", 0, "a.p2.l2", otherKeyApp),
       "Quvelta-ProbeApp-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLibrary();
    WrapperRecipe recipe;
    recipe.entries = {{c.index, c.entry}};
    if (c.entry == cutEntry) recipe.entries[c.index + 1] = "";
    Bundle b = Make(recipe);
    RunResult r = RunWrapper(b);
    EXPECT_EQ(r.status, 1) << r.err.substr(0, 8000);
    // Refused by its signature, or (damaged so that it cannot even be
    // decoded) as an entry that was not extracted whole, or cut short
    // before anything was extracted.
    EXPECT_TRUE(
        Contains(r.out, "[Unarchiver] ERROR - unable to verify signature of hash of archive.") ||
        Contains(r.out, "is damaged: this installer is incomplete or damaged") ||
        Contains(r.out, "is cut short ("))
        << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    // What the run says it installed is what it left: every final folder,
    // and nothing when it says nothing.
    Strings left = CompleteFolders(master_);
    for (const std::string& folder : left) {
      EXPECT_NE(folder.rfind(c.notInstalled, 0), 0u) << folder;
      EXPECT_TRUE(Contains(r.out, "[Extractor] This failed install had put " + folder)) << folder;
    }
    if (Contains(r.out, "nothing of it is installed")) {
      EXPECT_EQ(left, Strings{});
    }
    EXPECT_FALSE(Exists(b.report));
  }
}

TEST_F(WrapperFaultTest, MissingParamsFileOrTail) {
  WrapperRecipe noParams;
  noParams.withParams = false;
  RunResult r = RunWrapper(Make(noParams));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.out,
                       "[Extractor] *********************** Failed to extract wrapper params "
                       "- couldn't open params file\n"));

  WrapperRecipe noTail;
  noTail.withTail = false;
  Bundle b = Make(noTail);
  r = RunWrapper(b);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.out, "[Extractor] No tail found. Trying "));
  EXPECT_TRUE(Contains(r.out, "Failed to extract wrapper tail - couldn't open file " + b.app +
                                  "/Contents/MacOS/../Resources/Tail\n"));
  EXPECT_FALSE(Exists(master_));

  // The tail as a Resources file works like an appended one.
  WrapperRecipe inResources;
  inResources.tailInResources = true;
  Bundle t = Make(inResources);
  r = RunWrapper(t, {"QVPREPARE_FOR_LAUNCH_ONLY"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Exists(master_ + "/Quvelta-ProbeApp-3-complete/app.txt"));
}

// Runs the wrapper with `folder` mounted read-only (in a mount namespace of
// its own, so the test's view is untouched).
RunResult RunWithReadOnly(const Bundle& b, const std::string& folder, const std::string& master) {
  std::string script =
      "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && "
      "shift && exec \"$@\"";
  return RunProgram("/usr/bin/unshare",
                    {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh",
                     folder, b.program},
                    {}, master);
}

TEST_F(WrapperFaultTest, UnwritableMasterFolderAssumesElevationIsRequired) {
  fs::create_directories(master_ + "/logs");
  fs::create_directories(master_ + "/QVAppsSharedConfig");
  Bundle b = Make();
  RunResult r = RunWithReadOnly(b, master_, "");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out,
                       "[Extractor] Unable to create GU Temp folder - assuming elevation "
                       "required (Read-only file system)\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "[Extractor] Performing elevated setup and launch\n"));
  EXPECT_EQ(CompleteFolders(master_), Strings{});
}

TEST_F(WrapperFaultTest, LaunchPropertiesFileThatCannotBeWrittenEndsWith99) {
  Bundle b = Make();
  ASSERT_EQ(RunWrapper(b, {"QVPREPARE_FOR_LAUNCH_ONLY"}).status, 0);
  RunResult r = RunWithReadOnly(b, master_ + "/Quvelta-Quvelta-7-complete", master_);
  EXPECT_EQ(r.status, 99) << r.out;
  EXPECT_TRUE(Contains(r.out, "Unable to write Launch Properties file! Cannot run!"));
  EXPECT_FALSE(Exists(b.report));
}

}  // namespace
}  // namespace qv::wrappertest
