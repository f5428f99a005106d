// Updates for real: a site made by "packager publish" and served by nginx,
// bundles made by "packager wrap --update-url", started in the sandbox.
// Version 1 installs; after a publish of version 2 a start installs it in
// the background while version 1 runs, and a later start runs version 2,
// for an offline and an online bundle. Then release files and archives an
// attacker could serve, each refused with the installed version still
// starting.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "integrity/signing.h"
#include "packager/archive/archive_writer.h"
#include "packager/archive/compressor.h"
#include "packager/site/site_release.h"
#include "tests/support/nginx_server.h"
#include "tests/update/update_fixture.h"
#include "update/release_file.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

// Makes `cert` the one authority that this test's processes trust, by
// binding it over the system's bundle in the sandbox's own mount namespace
// (never in the machine's: it refuses when this process shares the first
// process's namespace), and undoes that when it goes.
class TrustedCertificate {
 public:
  explicit TrustedCertificate(const std::string& cert) {
    std::error_code ec;
    if (fs::read_symlink("/proc/self/ns/mnt", ec) == fs::read_symlink("/proc/1/ns/mnt", ec)) {
      error_ = "not in a mount namespace of its own";
    } else if (mount(cert.c_str(), kBundle, nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::string("cannot bind the certificate: ") + strerror(errno);
    }
  }
  ~TrustedCertificate() {
    if (error_.empty()) umount2(kBundle, MNT_DETACH);
  }
  TrustedCertificate(const TrustedCertificate&) = delete;
  TrustedCertificate& operator=(const TrustedCertificate&) = delete;
  const std::string& error() const { return error_; }

 private:
  static constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
  std::string error_;
};

void PublishedVersionIsInstalledThenRun(UpdateTest& t, bool online) {
  t.Publish("1");
  t.WrapV1(online);
  RunResult first = t.StartRuns("1");
  // The online bundle's runtime is the one the release file names.
  EXPECT_EQ(Contains(first.out, "bytes, as the release file names)"), online) << first.out;
  std::string logs = t.WaitForUpdaters(1);
  EXPECT_TRUE(Contains(logs, "not above 1, the installed one")) << logs;

  t.Publish("2");
  t.StartRuns("1");  // the check never holds up the installed version
  logs = t.WaitForUpdaters(2);
  EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 2")) << logs;
  EXPECT_TRUE(fs::is_directory(t.Master() + "/Quvelta-Hello-2-complete"));
  t.StartRuns("2");
  logs = t.WaitForUpdaters(3);
  // Unchanged since the last check: one small conditional answer.
  EXPECT_TRUE(Contains(logs, "The release file is unchanged")) << logs;

  // Version 3: the newest two stay, version 1 goes.
  t.Publish("3");
  t.StartRuns("2");
  logs = t.WaitForUpdaters(4);
  EXPECT_TRUE(Contains(logs, "Removed the old version")) << logs;
  EXPECT_FALSE(fs::exists(t.Master() + "/Quvelta-Hello-1-complete"));
  EXPECT_TRUE(fs::is_directory(t.Master() + "/Quvelta-Hello-2-complete"));
  t.StartRuns("3");
}

TEST_F(UpdateTest, OfflineBundleInstallsAndRunsTheNextVersion) {
  PublishedVersionIsInstalledThenRun(*this, false);
}

TEST_F(UpdateTest, OnlineBundleInstallsAndRunsTheNextVersion) {
  PublishedVersionIsInstalledThenRun(*this, true);
}

// The release names a newer runtime and component beside version 2: the
// updater installs all three, the runtime as a first install leaves one
// (the bundle and its plain folder), and the next start runs version 2 on
// the new runtime.
TEST_F(UpdateTest, RuntimeAndComponentUpdatesAreInstalled) {
  Publish("1");
  WrapV1(false);
  StartRuns("1");
  WaitForUpdaters(1);
  Publish("2", {"--runtime-version", "18", "--component-version", "2"});
  StartRuns("1");
  std::string logs = WaitForUpdaters(2);
  EXPECT_TRUE(Contains(logs, "[Update] Installed component Quvelta 2")) << logs;
  EXPECT_TRUE(Contains(logs, "[Update] Installed runtime Mac64JRE 18")) << logs;
  const std::string runtime = Master() + "/Quvelta-Mac64JRE-18-complete";
  EXPECT_TRUE(fs::exists(runtime + "/bin/java"));
  EXPECT_TRUE(fs::is_symlink(runtime + ".plugin/Contents/Home"));
  EXPECT_TRUE(fs::is_directory(Master() + "/Quvelta-Quvelta-2-complete"));
  RunResult r = StartRuns("2");
  EXPECT_TRUE(Contains(r.out, "Mac64JRE-18-complete")) << r.out;
  EXPECT_TRUE(fs::exists(Master() + "/Quvelta-Mac64JRE-17-complete/bin/java"));
}

// Each row serves something an attacker could (the test signs release files
// with the application's key where only the archive is hostile, and leaves
// them unsigned or old where the release file itself is); each is refused
// with a line that says why, version 1 still starts, no version 2 is
// installed, and runtime 17 stays the one installed, untouched. The last
// rows are met by the install of a newer online bundle, which takes its
// runtime from the server: from an old server's version file, or bound to
// the release file when there is one.
TEST_F(UpdateTest, AttacksAreRefusedAndTheInstalledVersionStillStarts) {
  // The attacks are on the full archives, so the site offers no deltas
  // (those have their own table in delta_e2e_test.cpp).
  const std::vector<std::string> noDeltas = {"--deltas", "0"};
  Publish("1", noDeltas);
  WrapV1(false);
  StartRuns("1");
  WaitForUpdaters(1);
  const std::string release = work_ + "/site/Quvelta-Hello-release.txt";
  const std::string v1Release = Slurp(release);
  const std::string v1Archive = Slurp(work_ + "/site/Quvelta-Hello-1-archive.p2.l2");
  Publish("2", noDeltas);
  const std::string v2Release = Slurp(release);
  const std::string v2ArchivePath = work_ + "/site/Quvelta-Hello-2-archive.p2.l2";
  const std::string v2Archive = Slurp(v2ArchivePath);
  std::string error;
  RsaKeyPtr key = ReadPrivateKeyFile(work_ + "/app.key", &error);
  ASSERT_TRUE(key) << error;
  update::Release good;
  ASSERT_TRUE(
      update::ReadRelease({reinterpret_cast<const uint8_t*>(v2Release.data()), v2Release.size()},
                          key.get(), good, error))
      << error;
  // nginx's validators are the file's size and modification second: each
  // served file gets a second of its own, so a change is never answered 304.
  int second = 0;
  auto touch = [&](const std::string& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++second));
  };
  auto signedWith = [&](void (*change)(update::Release&)) {
    update::Release r = good;
    change(r);
    std::string why;
    EXPECT_TRUE(packager::WriteSiteRelease(r, work_ + "/site", *key, why)) << why;
    touch(release);
  };
  auto write = [&](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    touch(path);
  };

  // The runtime rows offer version 18 of it, named with the real
  // runtime's length and digest, and serve something else under its name.
  const std::string runtime18 = work_ + "/site/Quvelta-Mac64JRE-18-archive.p2.l2";
  const std::string componentArchive = Slurp(work_ + "/site/Quvelta-Quvelta-1-archive.p2.l2");
  auto runtimeAt18 = [](update::Release& r) {
    r.entries[0].version = 1;
    r.entries[2].version = 18;
    r.entries[2].file = "Quvelta-Mac64JRE-18-archive.p2.l2";
  };
  // The old path: a server with a version file and no release file, which
  // an install of a newer online bundle asks for its runtime.
  const std::string versionFile = work_ + "/site/Quvelta-Mac64JRE-version.txt";
  // A master folder that has had a release file never takes a version
  // file: these rows start from one that has had none (its update state
  // and kept release file gone).
  auto oldServer = [&](const std::string& version) {
    fs::remove(release);
    fs::remove(Master() + "/QVUpdateState");
    fs::remove(Master() + "/QVRelease.txt");
    write(versionFile, version + "\n");
  };
  // Runtime 18 on the old path as a bomb: a 156 KB xz stream whose one
  // entry is 1 GiB of zeros, unsigned, and a sparse file larger than any
  // runtime archive.
  auto bomb = [&] {
    std::string huge = work_ + "/huge.bin";
    std::ofstream(huge, std::ios::binary).close();
    fs::resize_file(huge, uint64_t{1} << 30);
    std::ofstream out(runtime18, std::ios::binary | std::ios::trunc);
    packager::Compressor xz(
        packager::Compression::kXz,
        [&](std::span<const uint8_t> piece) {
          out.write(reinterpret_cast<const char*>(piece.data()),
                    static_cast<std::streamsize>(piece.size()));
          return out.good();
        },
        0);
    packager::ArchiveWriter archive(xz.AsSink());
    std::string error;
    EXPECT_TRUE(archive.AddFile(0, "bin/huge.bin", huge, &error)) << error;
    EXPECT_TRUE(xz.Finish());
    out.close();
    fs::remove(huge);
    touch(runtime18);
  };
  auto oversized = [&] {
    fs::remove(runtime18);
    std::ofstream(runtime18, std::ios::binary).close();
    fs::resize_file(runtime18, uint64_t{300} << 20);
    touch(runtime18);
  };

  // An https server the bundles trust, serving the site below three
  // folders: below one/ it redirects the release file to plain http, below
  // two/ the archive of version 2, and below three/ it sends that archive
  // at 16 bytes a second.
  ASSERT_TRUE(testsupport::MakeSelfSignedCertificate(work_ + "/cert.pem", work_ + "/key.pem"));
  TrustedCertificate trusted(work_ + "/cert.pem");
  ASSERT_EQ(trusted.error(), "");
  fs::create_directories(work_ + "/tls-site");
  fs::create_directories(work_ + "/nginx-tls");
  for (const char* folder : {"one", "two", "three"}) {
    fs::create_directory_symlink(work_ + "/site", work_ + "/tls-site/" + folder);
  }
  testsupport::NginxServer tls(work_ + "/tls-site", work_ + "/nginx-tls", work_ + "/cert.pem",
                               work_ + "/key.pem");
  tls.SetServerLines("    location = /one/Quvelta-Hello-release.txt { return 302 " +
                     nginx_->Url("Quvelta-Hello-release.txt") +
                     "; }\n"
                     "    location = /two/Quvelta-Hello-2-archive.p2.l2 { return 302 " +
                     nginx_->Url("Quvelta-Hello-2-archive.p2.l2") +
                     "; }\n"
                     "    location = /three/Quvelta-Hello-2-archive.p2.l2 { limit_rate 16; }\n");
  ASSERT_TRUE(tls.Start()) << tls.error();
  for (const char* folder : {"one", "two", "three"}) {
    WrapV1(false, tls.Url(std::string(folder) + "/"), std::string("dist/") + folder + ".app");
  }
  auto servedAsPublished = [&] {
    write(release, v2Release);
    write(v2ArchivePath, v2Archive);
  };

  struct Row {
    const char* attack;
    std::function<void()> serve;
    const char* refusal;
    bool install = false;          // started by an install of a newer online bundle
    const char* bundle = nullptr;  // else the bundle started
  };
  const Row rows[] = {
      {"an earlier release's archive under the new archive's name",
       [&] {
         write(release, v2Release);
         write(v2ArchivePath, v1Archive);
       },
       "Refusing application Hello 2: "},
      {"a wrong length",
       [&] {
         write(v2ArchivePath, v2Archive);
         signedWith([](update::Release& r) { r.entries[0].length += 1; });
       },
       "bytes, not the"},
      {"a wrong digest",
       [&] { signedWith([](update::Release& r) { r.entries[0].digest[0] ^= 1; }); },
       "its digest is not the one the release file names"},
      {"an archive longer than named (one that never ends is cut there)",
       [&] { write(v2ArchivePath, v2Archive + std::string(1 << 20, 'x')); }, "longer than the"},
      {"the application's archive served as the component",
       [&] {
         write(v2ArchivePath, v2Archive);
         signedWith([](update::Release& r) {
           r.entries[1].version = 9;
           r.entries[1].file = r.entries[0].file;
           r.entries[0].version = 1;
         });
       },
       "Refusing component Quvelta 9: the archive has"},
      {"the application's archive served as the runtime",
       [&] {
         write(runtime18, v2Archive);
         signedWith(runtimeAt18);
       },
       "Refusing runtime Mac64JRE 18: "},
      {"the component's archive served as the runtime",
       [&] {
         write(runtime18, componentArchive);
         signedWith(runtimeAt18);
       },
       "Refusing runtime Mac64JRE 18: "},
      {"a runtime published under another name",
       [&] {
         signedWith([](update::Release& r) {
           r.entries[0].version = 1;
           r.entries[2].name = "Linux64JRE";
           r.entries[2].version = 18;
         });
       },
       "this bundle's runtime is Mac64JRE"},
      {"a release file signed with another key",
       [&] {
         std::string tampered = v2Release;
         tampered.replace(tampered.find("application 2"), 13, "application 3");
         write(release, tampered);
       },
       "signature is not valid"},
      {"a lower application version",
       [&] { signedWith([](update::Release& r) { r.entries[0].version = 1; }); },
       "not above 1, the installed one"},
      {"an expired release file",
       [&] { signedWith([](update::Release& r) { r.expires = time(nullptr) - 60; }); }, "expired"},
      {"an older release file (a lower serial)", [&] { write(release, v1Release); },
       "the highest seen here"},
      {"an https server redirecting the release file to plain http", servedAsPublished,
       "[Update] No release file: a redirect from https to plain http was refused", false,
       "dist/one.app"},
      {"an https server redirecting an archive to plain http", servedAsPublished,
       "Refusing application Hello 2: a redirect from https to plain http was refused", false,
       "dist/two.app"},
      {"an archive that trickles", servedAsPublished,
       "Refusing application Hello 2: Operation too slow", false, "dist/three.app"},
      // Installs of a newer bundle, each with runtime 17 installed.
      {"a release file taken away after one was seen here (the version file says 18)",
       [&] {
         fs::remove(release);
         write(versionFile, "18\n");
       },
       "This master folder has had a release file; the version file is not used", true},
      {"the bomb on the version-file path: 1 GiB of zeros in 156 KB",
       [&] {
         oldServer("18");
         bomb();
       },
       "bin/huge.bin (1073741824 bytes) would pass the 805306368 bytes this archive may unpack",
       true},
      {"a version-file archive larger than any runtime",
       [&] {
         oldServer("18");
         oversized();
       },
       "the file is larger than the 268435456 bytes allowed for it", true},
      {"the version file says 17 again and serves another signed archive as 17 (in place)",
       [&] {
         oldServer("17");
         write(work_ + "/site/Quvelta-Mac64JRE-17-archive.p2.l2", v1Archive);
       },
       "an installed runtime is never replaced in place", true},
      {"the version file names a lower runtime", [&] { oldServer("11"); },
       "it is below 17, the newest installed one", true},
      {"the version file pins a number past any version", [&] { oldServer("9223372036854775807"); },
       "The version file is not a version", true},
      {"with a release file, the version file's pin is not used",
       [&] {
         write(versionFile, "999999999999999999\n");
         signedWith([](update::Release& r) { r.entries[0].version = 1; });
       },
       "The runtime Mac64JRE 17 of the release is not above 17", true},
      {"the application's archive served as the runtime of an install",
       [&] {
         write(runtime18, v2Archive);
         signedWith(runtimeAt18);
       },
       "[JREDownload] Refusing the JRE 18: ", true},
  };
  const std::string java17 = Master() + "/Quvelta-Mac64JRE-17-complete/bin/java";
  struct stat before17 {};
  ASSERT_EQ(stat(java17.c_str(), &before17), 0);
  auto runtimes = [&] { return MasterEntries("Quvelta-Mac64JRE-"); };
  const std::vector<std::string> installedRuntimes = runtimes();
  size_t updaters = 1;
  int component = 50;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.attack);
    row.serve();
    size_t before = Logs().size();
    std::string said;
    if (row.install) {
      const std::string bundle = "dist/Online" + std::to_string(component) + ".app";
      WrapV1(true, "", bundle, {"--component-version", std::to_string(component++)});
      said = StartRuns("1", bundle).out;
    } else {
      StartRuns("1", row.bundle ? row.bundle : "dist/Hello.app");
    }
    said += WaitForUpdaters(++updaters).substr(before);
    EXPECT_TRUE(Contains(said, row.refusal)) << said;
    EXPECT_FALSE(fs::exists(Master() + "/Quvelta-Hello-2-complete"));
    EXPECT_EQ(runtimes(), installedRuntimes);
    struct stat now17 {};
    EXPECT_EQ(stat(java17.c_str(), &now17), 0);
    EXPECT_EQ(now17.st_ino, before17.st_ino);
  }
}

// The release names two mirrors: one that refuses connections and one
// (a second nginx) with a copy of the site. When the update server's own
// copy of the new archive is bad (garbage of the right length), or missing
// (404), the updater falls over past the dead mirror to the good one.
TEST_F(UpdateTest, APlaceThatFailsFallsOverToTheNextMirror) {
  fs::create_directories(work_ + "/mirror");
  fs::create_directories(work_ + "/nginx-mirror");
  testsupport::NginxServer mirror(work_ + "/mirror", work_ + "/nginx-mirror");
  ASSERT_TRUE(mirror.Start()) << mirror.error();
  const std::string down =
      "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/";
  // The full archives are what must fall over here: no deltas.
  const std::vector<std::string> mirrors = {"--mirror",     down,       "--mirror",
                                            mirror.Url(""), "--deltas", "0"};
  auto copySite = [&] {
    for (const auto& e : fs::directory_iterator(work_ + "/site")) {
      fs::copy_file(e.path(), work_ + "/mirror/" + e.path().filename().string(),
                    fs::copy_options::overwrite_existing);
    }
  };

  // An online bundle's first install: the update server has no runtime.
  Publish("1", mirrors);
  copySite();
  const std::string runtime = "Quvelta-Mac64JRE-17-archive.p2.l2";
  ASSERT_TRUE(fs::remove(work_ + "/site/" + runtime));
  WrapV1(true);
  RunResult first = StartRuns("1");
  EXPECT_TRUE(Contains(first.out, "Refusing the JRE 17: ")) << first.out;
  EXPECT_TRUE(Contains(first.out, "Fetching JRE 17 from " + mirror.Url(runtime))) << first.out;
  WaitForUpdaters(1);

  Publish("2", mirrors);
  copySite();
  const std::string v2 = work_ + "/site/Quvelta-Hello-2-archive.p2.l2";
  const std::string garbage(fs::file_size(v2), 'x');
  std::ofstream(v2, std::ios::binary | std::ios::trunc) << garbage;
  StartRuns("1");
  std::string logs = WaitForUpdaters(2);
  EXPECT_TRUE(Contains(logs, "its digest is not the one the release file names")) << logs;
  EXPECT_TRUE(Contains(logs, "Trying the next place for application Hello 2: " + down)) << logs;
  EXPECT_TRUE(Contains(logs, "Refusing application Hello 2: Failed to connect")) << logs;
  EXPECT_TRUE(Contains(logs, "Fetching application Hello 2 from " + mirror.Url(""))) << logs;
  EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 2")) << logs;
  StartRuns("2");
  WaitForUpdaters(3);

  Publish("3", mirrors);
  copySite();
  fs::remove(work_ + "/site/Quvelta-Hello-3-archive.p2.l2");
  size_t before = Logs().size();
  StartRuns("2");
  logs = WaitForUpdaters(4).substr(before);
  EXPECT_TRUE(Contains(logs, "404")) << logs;
  EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 3")) << logs;
  StartRuns("3");
}

// Two starts at once after a publish: each starts an updater, the install
// lock lets one install version 2 and the other finds it there; one whole
// version 2 and no temporary folder remain. Each start runs version 1, or
// version 2 when it was installed (after the other start's hand-over)
// before this start's component chose.
TEST_F(UpdateTest, TwoStartsDuringAnUpdateLeaveOneWholeVersion) {
  Publish("1");
  WrapV1(false);
  StartRuns("1");
  WaitForUpdaters(1);
  Publish("2");
  auto start = [this] {
    RunResult r = Run(work_ + "/dist/Hello.app/Contents/MacOS/Hello", {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "running=v1\n") || Contains(r.out, "running=v2\n")) << r.out;
  };
  std::thread other(start);
  start();
  other.join();
  std::string logs = WaitForUpdaters(3);
  size_t installs = 0;
  for (size_t at = logs.find("[Update] Installed application Hello 2"); at != std::string::npos;
       at = logs.find("[Update] Installed application Hello 2", at + 1)) {
    ++installs;
  }
  EXPECT_EQ(installs, 1u) << logs;
  for (const auto& e : fs::directory_iterator(Master())) {
    EXPECT_EQ(e.path().filename().string().rfind("QuveltaTemp-", 0), std::string::npos) << e.path();
  }
  StartRuns("2");
}

// An application that notes each start's arguments in runs.txt; "hold"
// keeps it running until the file go-on appears, "restart" waits for a
// newer version through the updates API and restarts into it.
constexpr char kUpdatingHello[] = R"(import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import quvelta.component.Updates;

public class Hello {
  public static void main(String[] args) throws Exception {
    for (String a : args) System.out.println("running=" + a);
    Files.write(Paths.get("runs.txt"), (String.join(" ", args) + "\n").getBytes(StandardCharsets.UTF_8),
        StandardOpenOption.CREATE, StandardOpenOption.APPEND);
    String last = args.length > 0 ? args[args.length - 1] : "";
    if (last.equals("hold")) {
      while (!Files.exists(Paths.get("go-on"))) Thread.sleep(50);
    }
    if (last.equals("restart")) {
      for (int i = 0; i < 1800; i++) {
        long ready = Updates.newerVersionReady();
        if (ready >= 0) {
          System.out.println("ready=" + ready);
          System.out.flush();
          if (!Updates.restart("restarted")) System.out.println("no restart");
          return;
        }
        Thread.sleep(100);
      }
      System.out.println("no newer version");
    }
  }
}
)";

class UpdatingAppTest : public UpdateTest {
 public:
  void SetUp() override {
    UpdateTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Built against the API the component ships; the application does not
    // carry it: the launch gives it to the application.
    std::string api = std::string(getenv("QV_BUILD_DIR")) + "/component/updates.jar";
    std::ofstream(work_ + "/Hello.java", std::ios::trunc) << kUpdatingHello;
    fs::remove_all(work_ + "/classes");
    Must(JdkTool("javac"), {"-cp", api, "-d", "classes", "Hello.java"});
    Must(JdkTool("jar"),
         {"--create", "--file", "libs/hello.jar", "--main-class", "Hello", "-C", "classes", "."});
  }

  // Waits until runs.txt has the line `line`.
  bool WaitForRun(const std::string& line) {
    for (int i = 0; i < 1800; ++i) {
      if (Contains("\n" + Slurp(work_ + "/runs.txt"), "\n" + line + "\n")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::vector<std::string> VersionFolders() { return MasterEntries("Quvelta-Hello-"); }
};

// Versions 2 and 3 are published while version 1 runs: version 1 leaves
// its pickable name but stays while it runs, and the first check after it
// has ended removes it.
TEST_F(UpdatingAppTest, OldVersionStaysWhileItRunsAndGoesAfter) {
  Publish("1");
  WrapV1(false);
  StartRuns("1");
  WaitForUpdaters(1);
  std::thread holder([this] {
    RunResult r = Run(work_ + "/dist/Hello.app/Contents/MacOS/Hello", {"hold"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "running=v1\n")) << r.out;
  });
  bool holding = WaitForRun("v1 hold");
  EXPECT_TRUE(holding);
  WaitForUpdaters(2);
  if (holding) {
    Publish("2");
    StartRuns("1");
    WaitForUpdaters(3);
    Publish("3");
    StartRuns("2");
    std::string logs = WaitForUpdaters(4);
    EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 3")) << logs;
    // It leaves its pickable name at once, and stays while it runs.
    EXPECT_TRUE(Contains(logs, "Set aside " + Master() + "/Quvelta-Hello-1-complete as " +
                                   Master() + "/QuveltaRetired-"))
        << logs;
    EXPECT_EQ(VersionFolders(),
              (std::vector<std::string>{"Quvelta-Hello-2-complete", "Quvelta-Hello-3-complete"}));
    EXPECT_EQ(MasterEntries("QuveltaRetired-").size(), 1u);
  }
  std::ofstream(work_ + "/go-on") << "";
  holder.join();
  StartRuns("3");
  std::string logs = WaitForUpdaters(5);
  EXPECT_TRUE(Contains(
      logs, "Removed the old version " + Master() + "/Quvelta-Hello-1-complete (set aside as "))
      << logs;
  EXPECT_EQ(MasterEntries("QuveltaRetired-"), std::vector<std::string>{});
  EXPECT_EQ(VersionFolders(),
            (std::vector<std::string>{"Quvelta-Hello-2-complete", "Quvelta-Hello-3-complete"}));
}

// A running version 1 asks the updates API, sees version 2 ready once the
// updater has installed it, and restarts into it through the bundle's
// program (quvelta.program).
TEST_F(UpdatingAppTest, ApplicationSeesTheNewVersionReadyAndRestartsIntoIt) {
  Publish("1");
  WrapV1(false);
  StartRuns("1");
  WaitForUpdaters(1);
  Publish("2");
  RunResult first = Run(work_ + "/dist/Hello.app/Contents/MacOS/Hello", {"restart"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(Contains(first.out, "running=v1\nrunning=restart\nready=2\n")) << first.out;
  EXPECT_TRUE(WaitForRun("v2 restarted")) << Slurp(work_ + "/runs.txt");
  std::string logs = WaitForUpdaters(3);
  EXPECT_TRUE(Contains(logs, "[Update] Installed application Hello 2")) << logs;
}

// An https server whose certificate nothing vouches for is never trusted:
// the check fails and version 1 goes on starting.
TEST_F(UpdateTest, SelfSignedHttpsServerIsRefused) {
  Publish("1");
  Publish("2");
  ASSERT_TRUE(testsupport::MakeSelfSignedCertificate(work_ + "/cert.pem", work_ + "/key.pem"));
  fs::create_directories(work_ + "/nginx-tls");
  testsupport::NginxServer tls(work_ + "/site", work_ + "/nginx-tls", work_ + "/cert.pem",
                               work_ + "/key.pem");
  ASSERT_TRUE(tls.Start()) << tls.error();
  ASSERT_EQ(tls.Url("").rfind("https://", 0), 0u);
  WrapV1(false, tls.Url(""));
  StartRuns("1");
  std::string logs = WaitForUpdaters(1);
  EXPECT_TRUE(Contains(logs, "[Update] No release file: ")) << logs;
  EXPECT_TRUE(Contains(logs, "certificate")) << logs;
  StartRuns("1");
  WaitForUpdaters(2);
  EXPECT_FALSE(fs::exists(Master() + "/Quvelta-Hello-2-complete"));
}

}  // namespace
}  // namespace qv::wrappertest
