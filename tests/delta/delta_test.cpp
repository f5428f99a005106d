// Deltas made from one folder to another and applied to a copy of the old
// one: the result equals the new folder (list, modes, bytes), and every way
// a delta or the installed version can be wrong is refused, for its reason.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "delta/delta_apply.h"
#include "delta/delta_writer.h"
#include "tests/archive/archive_fixtures.h"
#include "tests/common/temp_dir.h"

namespace qv::delta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Missing parent folders are made on the way. An existing file is truncated, and its mode set
// again, so a case can call this a second time to edit a file.
void Put(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  // The mode is set after the write because the umask limits what a new file gets. The stream
  // above is a temporary, already closed here, so the bytes are on file by now.
  chmod(path.c_str(), mode);
}

// The same seed gives the same bytes on every run. Noise hardly compresses, so a small delta shows
// that unchanged bytes were left out, not squeezed.
std::string Noise(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// Every entry with its mode and bytes, for comparing two folders.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // lstat describes a link itself, not its target.
    struct stat st {};
    lstat(e.path().c_str(), &st);
    std::string line =
        fs::relative(e.path(), root).string() + " " + std::to_string(st.st_mode & 07777);
    // An empty file still gets the trailing space, so it differs from a folder of the same name
    // and mode.
    if (e.is_regular_file()) line += " " + testing::ReadWhole(e.path());
    out.push_back(line);
  }
  // The iterator gives entries in no fixed order, so two equal folders compare equal only once
  // sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// Only the public half survives the way through hex and DER, so Apply checks signatures without
// holding the private key.
RsaKeyPtr PublicKey(const rsa_key& key) {
  std::string hex = PublicKeyHex(key).value();
  std::vector<uint8_t> der(hex.size() / 2 + 2);
  int n = HexToBytes(der, hex);
  return ImportPublicKey(der.data(), static_cast<size_t>(n));
}

// What the installation's TakeFiles does, hard links only: enough to see
// which files are taken.
Status Link(const std::string& from, const std::vector<std::string>& files,
            const std::string& folder) {
  for (const std::string& f : files) {
    fs::create_directories(fs::path(folder + "/" + f).parent_path());
    // A hard link shares bytes and mode with the installed file. It fails if the target already
    // exists or lies on another file system.
    if (link((from + "/" + f).c_str(), (folder + "/" + f).c_str()) != 0) {
      return Status::System("cannot link " + f);
    }
  }
  return Status::Ok();
}

const std::string kJar = Noise(300000, 1);

// Members are initialised in the order declared, so dir must stay first: the paths after it are
// built from it.
struct Versions {
  TempDir dir;
  std::string v1 = dir.path() + "/v1", v2 = dir.path() + "/v2";
  std::string delta = dir.path() + "/app-1-2.delta";
  DeltaIdentity identity{"application", "App", 1, 2};

  Versions() {
    Put(v1 + "/README", "same in both");
    Put(v1 + "/lib/app.jar", kJar);
    Put(v1 + "/lib/gone.jar", "removed in 2");
    Put(v1 + "/bin/run", "#!/bin/sh\n", 0755);
    Put(v1 + "/docs/old-place.txt", Noise(5000, 2));
    // No file leads to an empty folder, so it reaches the result only if the delta lists folders
    // too.
    fs::create_directories(v1 + "/empty");
    Put(v2 + "/README", "same in both");
    std::string jar = kJar;
    // Six bytes replace six, so what follows keeps its offset; the 14 appended below make the new
    // jar 300014 bytes long.
    jar.replace(150000, 6, "CHANGE");  // one class rebuilt
    jar += "one more entry";
    Put(v2 + "/lib/app.jar", jar);
    Put(v2 + "/lib/new.jar", "new in 2");
    Put(v2 + "/bin/run", "#!/bin/sh\n", 0755);
    Put(v2 + "/doc/new-place.txt", testing::ReadWhole(v1 + "/docs/old-place.txt"));
    Put(v2 + "/private.txt", "owner only", 0600);
    fs::create_directories(v2 + "/empty");
  }

  Status Make() { return MakeDelta(v1, v2, identity, testing::TestKey(), delta, &made); }

  // A delta that fails to open ends here with its own status, before the target folder is made or
  // any installed file is compared.
  Status Apply(const std::string& from, const std::string& into, const rsa_key* key,
               const DeltaIdentity& expected) {
    std::unique_ptr<DeltaFile> file;
    if (Status s = DeltaFile::Open(delta, key, file); !s.ok()) return s;
    fs::create_directories(into);
    return ApplyDelta(*file, expected, from, into, Link, &applied);
  }

  DeltaStats made;
  ApplyStats applied;
};

TEST(DeltaTest, RebuildsTheNewVersionFromTheOld) {
  Versions v;
  ASSERT_TRUE(v.Make().ok());
  EXPECT_EQ(v.made.same, 3);  // README, bin/run and the moved file
  EXPECT_EQ(v.made.whole, 2);
  EXPECT_EQ(v.made.patched, 1);
  // The changed jar travels as a few hundred bytes, not 300 KB.
  EXPECT_LT(v.made.deltaBytes, 3000u) << v.made.deltaBytes;

  RsaKeyPtr key = PublicKey(testing::TestKey());
  std::string out = v.dir.path() + "/built";
  Status s = v.Apply(v.v1, out, key.get(), v.identity);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(Tree(out), Tree(v.v2));
  // The four counts add up to the six files of v2: 1 patched, 2 taken, 1 copied and 2 written
  // (lib/new.jar and private.txt).
  EXPECT_EQ(v.applied.patched, 1);
  EXPECT_EQ(v.applied.taken, 2);   // README and bin/run, at their own paths
  EXPECT_EQ(v.applied.copied, 1);  // the moved file
  EXPECT_EQ(v.applied.written, 2);
}

TEST(DeltaTest, RefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    std::function<void(Versions&)> spoil;
    Status::Code want;
    const char* says;
  };
  // The delta leads from 1 to 2, so asking for 1 to 3 must be refused though its signature
  // verifies.
  const DeltaIdentity other{"application", "App", 1, 3};
  const std::vector<Case> cases = {
      {"installed file edited", [](Versions& v) { Put(v.v1 + "/README", "edited"); },
       Status::Code::kRefused, "README was changed"},
      {"installed file of the same length edited",
       [](Versions& v) { Put(v.v1 + "/README", "SAME in both"); }, Status::Code::kRefused,
       "README was changed"},
      {"installed file added", [](Versions& v) { Put(v.v1 + "/lib/plugin.jar", "mine"); },
       Status::Code::kRefused, "lib/plugin.jar was added"},
      {"installed file removed", [](Versions& v) { fs::remove(v.v1 + "/lib/gone.jar"); },
       Status::Code::kRefused, "lib/gone.jar is missing"},
      {"delta cut short", [](Versions& v) { fs::resize_file(v.delta, fs::file_size(v.delta) / 2); },
       Status::Code::kIncomplete, "cut short"},
      {"delta byte changed",
       [](Versions& v) {
         // Opening for both reading and writing keeps the rest of the file; out alone would empty
         // it.
         std::fstream f(v.delta, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(40);
         f.put('\x55');
       },
       Status::Code::kRefused, "signature does not verify"},
      {"another version asked for", nullptr, Status::Code::kRefused,
       "not of application App 1 to 3"},
  };
  RsaKeyPtr key = PublicKey(testing::TestKey());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets fresh folders, as spoil changes them. The delta is made first, so it
    // describes version 1 as it was before the damage.
    Versions v;
    ASSERT_TRUE(v.Make().ok());
    if (c.spoil) c.spoil(v);
    // A case without a spoil function is the one that asks for the other version.
    Status s = v.Apply(v.v1, v.dir.path() + "/built", key.get(), c.spoil ? v.identity : other);
    EXPECT_EQ(s.code(), c.want) << s.message();
    EXPECT_NE(s.message().find(c.says), std::string::npos) << s.message();
  }
}

TEST(DeltaTest, RefusesADeltaSignedWithAnotherKey) {
  Versions v;
  std::string error;
  RsaKeyPtr other = GenerateSigningKey(2048, &error);
  // Make would sign with the test key, so MakeDelta is called directly.
  ASSERT_TRUE(MakeDelta(v.v1, v.v2, v.identity, *other, v.delta).ok());
  RsaKeyPtr key = PublicKey(testing::TestKey());
  Status s = v.Apply(v.v1, v.dir.path() + "/built", key.get(), v.identity);
  EXPECT_EQ(s.code(), Status::Code::kRefused);
  EXPECT_NE(s.message().find("signature"), std::string::npos);
}

// The new version is built on a file system with no room for the patched
// jar: a system failure that names the full disk, nothing reported done.
TEST(DeltaTest, AFullDiskWhilePatchingIsASystemFailure) {
  Versions v;
  ASSERT_TRUE(v.Make().ok());
  std::string small = v.dir.path() + "/small";
  fs::create_directories(small);
  // This needs the right to mount, and the process stays in its new mount namespace afterwards.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  // With private propagation the tmpfs mounted next stays invisible outside this namespace.
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  // 64 KB cannot hold the 300014-byte jar. Link cannot reach into this tmpfs from v1 either, so
  // the message expected below needs the patching to fail before any file is taken.
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
  RsaKeyPtr key = PublicKey(testing::TestKey());
  Status s = v.Apply(v.v1, small + "/built", key.get(), v.identity);
  // Detaching works even if something in the folder is still open.
  umount2(small.c_str(), MNT_DETACH);
  EXPECT_EQ(s.code(), Status::Code::kSystem) << s.message();
  EXPECT_NE(s.message().find("No space left on device"), std::string::npos) << s.message();
}

TEST(DeltaTest, ALinkInTheInstalledVersionIsNoBase) {
  Versions v;
  ASSERT_TRUE(v.Make().ok());
  // The file has to go first, since a symlink cannot be created over an existing name.
  fs::remove(v.v1 + "/README");
  fs::create_symlink("/etc/passwd", v.v1 + "/README");
  RsaKeyPtr key = PublicKey(testing::TestKey());
  Status s = v.Apply(v.v1, v.dir.path() + "/built", key.get(), v.identity);
  EXPECT_EQ(s.code(), Status::Code::kRefused) << s.message();
}

}  // namespace
}  // namespace qv::delta
