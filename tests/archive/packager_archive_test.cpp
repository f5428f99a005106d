// packager archive and packager extract, run as the programs they are.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/helpers.h"
#include "tests/archive/archive_fixtures.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_dir.h"

namespace qv {
namespace {

using testing::Listing;
using testing::ReadWhole;
using testing::TempDir;
using testsupport::WriteFile;

// QV_BUILD_DIR must be set in the environment, because its value goes straight into a std::string,
// which cannot be built from a null pointer.
std::string Packager() {
  return std::string(getenv("QV_BUILD_DIR")) + "/packager/packager";
}

// Runs the packager with `args` (already quoted); its exit status.
int RunPackager(const std::string& args, std::string* output = nullptr) {
  // The program's own output goes to out.log, so the captured text is just the exit status that
  // echo prints. A shell reads the line, which is why callers must quote paths in `args`
  // themselves. If the command cannot be run at all, the status becomes -1, which matches neither
  // the 0 nor the 1 that the tests expect.
  std::string command = ShellQuote(Packager()) + " " + args + " >out.log 2>&1; echo $?";
  std::string status = RunAndCapture(command).value_or("-1");
  // The next run overwrites out.log, so the text has to be read before another call. The relative
  // name works because the fixture has made its temporary folder the current one.
  if (output) *output = ReadWhole("out.log");
  return atoi(status.c_str());
}

// What extracting "app" gives: everything but the empty file, which the
// archive keeps as an entry of length 0 and extraction does not create.
std::vector<std::string> Extracted(const std::string& app) {
  // A listing holds "path/" for a folder and "path=contents" for a file, so the empty file shows
  // up as "z/deeper/empty=". Its folders stay in the list, since they are still expected after
  // extraction.
  std::vector<std::string> listing = Listing(app);
  std::erase(listing, "z/deeper/empty=");
  return listing;
}

// Gives each test its own temporary folder holding a sample folder "app" and a key pair. That
// folder is also the current one, so a bare name such as key.pub and a full path from Q() lead to
// the same place.
class PackagerArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes first because RunPackager writes out.log, and keygen its two key files, relative
    // to the current folder.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    std::filesystem::create_directories(dir_ / "app/lib");
    // An empty folder has no file to imply its existence, so it comes back only if the archive
    // records folders too. The space in its name also has to survive.
    std::filesystem::create_directories(dir_ / "app/empty folder");
    std::filesystem::create_directories(dir_ / "app/z/deeper");
    WriteFile(dir_ / "app/readme.txt", "read me\n");
    WriteFile(dir_ / "app/z/deeper/empty", "");
    WriteFile(dir_ / "app/b.bin", std::string(300000, 'b'));
    std::filesystem::copy_file("/usr/share/java/commons-compress.jar", dir_ / "app/lib/cc.jar");
    ASSERT_EQ(RunPackager("keygen --bits 2048 --private key.priv --public key.pub"), 0);
  }
  // Gives the full path of a name in the test folder, quoted for the shell line that RunPackager
  // builds.
  std::string Q(const std::string& name) { return ShellQuote(dir_ / name); }
  TempDir dir_;
};

// Archiving one unchanged folder twice must give identical files, so nothing that varies between
// runs, such as the time or the order in which a folder is read, may reach the output. No key is
// given, so this covers the unsigned form.
TEST_F(PackagerArchive, SameFolderSameBytes) {
  ASSERT_EQ(RunPackager("archive --out one.p2.l2 " + Q("app")), 0);
  ASSERT_EQ(RunPackager("archive --out two.p2.l2 " + Q("app")), 0);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two whole archives.
  EXPECT_TRUE(ReadWhole(dir_ / "one.p2.l2") == ReadWhole(dir_ / "two.p2.l2"));
}

TEST_F(PackagerArchive, RoundTrips) {
  struct Case {
    const char* name;
    std::string archiveArgs;
    std::string extractArgs;
  };
  for (const Case& c :
       {Case{"xz, signed", "--private key.priv", "--public key.pub"},
        Case{"lzma, signed", "--private key.priv --format lzma", "--public key.pub"},
        Case{"unsigned, no key", "", ""}}) {
    SCOPED_TRACE(c.name);
    // A folder left by the previous case would be refused as not empty. The archive needs no such
    // step, as each pass writes a.p2.l2 anew.
    std::filesystem::remove_all(dir_ / "out");
    ASSERT_EQ(RunPackager("archive " + c.archiveArgs + " --out a.p2.l2 " + Q("app")), 0);
    std::string log;
    EXPECT_EQ(RunPackager("extract " + c.extractArgs + " a.p2.l2 out", &log), 0) << log;
    // Names and contents are both compared, against the source folder as it is on disk now.
    EXPECT_TRUE(Listing(dir_ / "out") == Extracted(dir_ / "app"));
  }
}

TEST_F(PackagerArchive, Pack200EntriesComeBackAsJars) {
  std::string log;
  ASSERT_EQ(
      RunPackager("archive --private key.priv --pack200 '*.jar' --out a.p2.l2 " + Q("app"), &log),
      0)
      << log;
  ASSERT_EQ(RunPackager(
                "extract --public key.pub --unpack200 " +
                    ShellQuote(std::string(getenv("QV_BUILD_DIR")) + "/tools/unpack200/unpack200") +
                    " a.p2.l2 out",
                &log),
            0)
      << log;
  // This log line shows that the jar travelled as a pack200 entry. Without it, a jar stored as a
  // plain file would pass the remaining checks as well.
  EXPECT_NE(log.find("Extracting lib/cc.jar (::2 from 2)"), std::string::npos);
  // The packed form, named with ".p2" after the jar's name, must not stay beside the unpacked jar.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out/lib/cc.jar.p2"));
  auto entries = [](const std::string& jar) {
    // Prints just the names inside the jar, sorted so that their order does not count. Names are
    // compared rather than bytes because pack200 rebuilds a jar instead of restoring the same
    // file.
    return RunAndCapture("unzip -Z1 " + ShellQuote(jar) + " | sort").value_or("");
  };
  EXPECT_EQ(entries(dir_ / "out/lib/cc.jar"), entries(dir_ / "app/lib/cc.jar"));
}

TEST_F(PackagerArchive, RefusedArchivesLeaveNothing) {
  ASSERT_EQ(RunPackager("archive --private key.priv --out a.p2.l2 " + Q("app")), 0);
  std::string bytes = ReadWhole(dir_ / "a.p2.l2");
  std::string tampered = bytes;
  // Flipping one bit keeps the size and the start of the file as they were, so the change has to
  // be noticed from the contents.
  tampered[tampered.size() / 2] ^= 0x01;
  WriteFile(dir_ / "tampered.p2.l2", tampered);
  struct Case {
    const char* name;
    std::string args;
  };
  for (const Case& c : {Case{"tampered", "--public key.pub tampered.p2.l2 out"},
                        Case{"signed, no key", "a.p2.l2 out"},
                        Case{"not an archive", "--public key.pub key.pub out"}}) {
    SCOPED_TRACE(c.name);
    // Starting without "out" means that whatever is found there afterwards was left by this case.
    std::filesystem::remove_all(dir_ / "out");
    std::string log;
    // The exact status 1 tells an orderly refusal from a crash, for which the shell would report
    // another number.
    EXPECT_EQ(RunPackager("extract " + c.args, &log), 1) << log;
    EXPECT_EQ(Listing(dir_ / "out"), std::vector<std::string>{});
  }
}

TEST_F(PackagerArchive, ExtractsFromAUrl) {
  // The parent folder of the output is created.
  ASSERT_EQ(RunPackager("archive --private key.priv --out " + Q("www/a.p2.l2") + " " + Q("app")),
            0);
  std::filesystem::create_directories(dir_ / "nginx");
  // The server can be set up only now, because the folder it serves was created by the archive
  // command above.
  testsupport::NginxServer nginx(dir_ / "www", dir_ / "nginx");
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  std::string log;
  EXPECT_EQ(
      RunPackager("extract --public key.pub " + ShellQuote(nginx.Url("a.p2.l2")) + " out", &log), 0)
      << log;
  EXPECT_TRUE(Listing(dir_ / "out") == Extracted(dir_ / "app"));
  // A second folder is used because "out" is full by now and would be refused for that reason,
  // hiding the download error.
  EXPECT_EQ(
      RunPackager("extract --public key.pub " + ShellQuote(nginx.Url("missing.p2.l2")) + " out2",
                  &log),
      1);
  EXPECT_NE(log.find("HTTP status 404"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out2")) << "nothing made for a failed download";
}

// Extraction only ever writes into a folder it made or found empty, so the
// emptying after a failed check cannot take anything it did not write.
TEST_F(PackagerArchive, ExtractNeverDeletesWhatItDidNotWrite) {
  ASSERT_EQ(RunPackager("archive --private key.priv --out a.p2.l2 " + Q("app")), 0);
  std::string bytes = ReadWhole(dir_ / "a.p2.l2");
  // The same one-bit change as in the refusal test, so this archive would fail its check if
  // extraction got that far.
  bytes[bytes.size() / 2] ^= 0x01;
  WriteFile(dir_ / "tampered.p2.l2", bytes);
  std::filesystem::create_directories(dir_ / "work");
  WriteFile(dir_ / "work/work.txt", "unrelated\n");
  // The archive now also lies inside the target folder, where emptying the folder would delete the
  // very file being read.
  std::filesystem::copy_file(dir_ / "tampered.p2.l2", dir_ / "work/tampered.p2.l2");
  struct Case {
    const char* name;
    std::string args;
    const char* message;
  };
  // The last case uses an intact archive, which shows that the refusal comes from the state of the
  // folder and not from a failed signature.
  for (const Case& c : {
           Case{"into a folder with other files", "--public key.pub tampered.p2.l2 work",
                "work is not empty"},
           Case{"the archive lying in the target", "--public key.pub work/tampered.p2.l2 work",
                "work is not empty"},
           Case{"a good archive into a folder with other files", "--public key.pub a.p2.l2 work",
                "work is not empty"},
       }) {
    SCOPED_TRACE(c.name);
    std::string log;
    EXPECT_EQ(RunPackager("extract " + c.args, &log), 1) << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // The listing carries the full contents of both files, so a changed, removed or added file
    // fails the test. The same folder serves all three cases and must come through each of them.
    EXPECT_EQ(Listing(dir_ / "work"),
              (std::vector<std::string>{"tampered.p2.l2=" + bytes, "work.txt=unrelated\n"}));
  }
}

TEST_F(PackagerArchive, ExtractFailuresSayWhatWentWrong) {
  ASSERT_EQ(RunPackager("archive --private key.priv --out a.p2.l2 " + Q("app")), 0);
  std::string compressed = ReadWhole(dir_ / "a.p2.l2");
  // The first 64 bytes are real, so the file starts like an archive and turns into nonsense
  // further on. This is reported as corruption, unlike a file that was never an archive.
  WriteFile(dir_ / "corrupt.p2.l2", compressed.substr(0, 64) + std::string(4096, 'x'));
  struct Case {
    const char* name;
    std::string args;
    const char* message;
  };
  for (const Case& c : {
           Case{"missing source", "no-such.p2.l2 out", "no archive file at no-such.p2.l2"},
           Case{"signed, without --public", "a.p2.l2 out", "a signed archive needs --public FILE"},
           Case{"corrupt", "--public key.pub corrupt.p2.l2 out", "is corrupt"},
           Case{"unknown option at the end", "a.p2.l2 out --bogus", "unknown option '--bogus'"},
           Case{"no folder", "a.p2.l2", "missing DIR"},
       }) {
    SCOPED_TRACE(c.name);
    std::string log;
    // Wrong arguments and failed extractions are mixed here, so any nonzero status will do and the
    // message carries the real check.
    EXPECT_NE(RunPackager("extract " + c.args, &log), 0);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_TRUE(log.empty() || log.back() == '\n') << "every message ends its line: " << log;
    // Nothing removes "out" between cases, so a folder left by one case would also fail those
    // after it.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out")) << "a folder it made is not left behind";
  }
}

// Progress on standard error: bytes done of the total, redrawn in place, on
// a terminal (script(1) gives the packager one); one line per step
// otherwise; nothing with --quiet. The closing line goes to standard output.
TEST_F(PackagerArchive, ProgressSuitsWhereStandardErrorGoes) {
  std::string log;
  ASSERT_EQ(RunPackager("archive --out plain.p2.l2 " + Q("app"), &log), 0);
  // The whole log is compared, so an extra line fails as well. RunPackager joins both output
  // streams, which puts the progress line and the closing line into one text.
  EXPECT_EQ(log, "packager archive: compressing " + dir_ / "app" +
                     "\npackager archive: wrote plain.p2.l2\n");
  ASSERT_EQ(RunPackager("archive --quiet --out quiet.p2.l2 " + Q("app"), &log), 0);
  EXPECT_EQ(log, "packager archive: wrote quiet.p2.l2\n");
  // RunPackager cannot be used here, since it sends the output to a file and the packager would
  // then see no terminal.
  std::string command = ShellQuote(Packager()) + " archive --out tty.p2.l2 " + Q("app");
  // With -c, script runs the command on a terminal of its own; -e passes on the command's exit
  // status and -q drops script's own messages. The recording goes to /dev/null because the output
  // is captured directly. The command is quoted a second time, as it is one argument here.
  std::optional<std::string> terminal =
      RunAndCapture("script -qec " + ShellQuote(command) + " /dev/null");
  ASSERT_TRUE(terminal.has_value());
  // The carriage return goes back to the start of the line and the escape sequence clears it,
  // which is how the progress is redrawn in place.
  EXPECT_NE(terminal->find("\r\033[Kpackager archive: compressing " + dir_ / "app" + ": "),
            std::string::npos)
      << *terminal;
  // The total is the bytes of the folder's files.
  uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "app")) {
    if (e.is_regular_file()) total += e.file_size();
  }
  char size[64];
  // Units are decimal, with one digit after the point: 300008 bytes read "300.0 kB" and 1234567
  // bytes read "1.2 MB".
  if (total < 1000000) {
    snprintf(size, sizeof size, "%.1f kB", static_cast<double>(total) / 1000.0);
  } else {
    snprintf(size, sizeof size, "%.1f MB", static_cast<double>(total) / 1000000.0);
  }
  // The same size on both sides of "of" means that the last progress drawn had reached the total.
  EXPECT_NE(terminal->find(std::string(": ") + size + " of " + size), std::string::npos)
      << *terminal;
}

TEST_F(PackagerArchive, ExtractedFoldersAreNotWritableByOthers) {
  ASSERT_EQ(RunPackager("archive --private key.priv --out a.p2.l2 " + Q("app")), 0);
  std::string log;
  // Whatever the file-creation mask.
  mode_t mask = umask(0);
  // The packager inherits the mask of 0, so folder permissions are exactly those it asks for, with
  // nothing taken away by the environment.
  int status = RunPackager("extract --public key.pub a.p2.l2 new/out", &log);
  // The mask is put back before the ASSERT, which would leave the function on failure and keep the
  // open mask for later tests.
  umask(mask);
  ASSERT_EQ(status, 0) << log;
  for (const std::string& folder :
       {dir_ / "new/out", dir_ / "new/out/lib", dir_ / "new/out/z/deeper"}) {
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
    // 022 picks out the write bits of the group and of others; both must be off.
    EXPECT_EQ(st.st_mode & 022, 0u) << folder;
  }
}

// An unsigned archive carries a tool at the place the runtime's unpack200
// goes and then a genuinely signed nested archive with a pack200 entry. The
// nested one passes its check, but nothing from the outer one may run
// before the outer one has passed its own: it never does.
TEST_F(PackagerArchive, ToolFromAnUncheckedOuterArchiveNeverRuns) {
  // The mark lies outside "out", so emptying the target after a failed check cannot remove the
  // evidence that the tool ran.
  std::string mark = dir_ / "tool-ran";
  std::filesystem::create_directories(dir_ / "inner/lib");
  std::filesystem::copy_file(dir_ / "app/lib/cc.jar", dir_ / "inner/lib/cc.jar");
  std::filesystem::create_directories(dir_ / "outer/Contents/Home/bin");
  WriteFile(dir_ / "outer/Contents/Home/bin/unpack200",
            "#!/bin/sh\ntouch " + ShellQuote(mark) + "\n");
  chmod((dir_ / "outer/Contents/Home/bin/unpack200").c_str(), 0755);
  std::string log;
  // The signed inner archive is written into the "outer" folder, so archiving that folder next
  // wraps it as a nested entry.
  ASSERT_EQ(RunPackager("archive --private key.priv --pack200 '*.jar' --out " +
                            Q("outer/nested.p2.l2") + " " + Q("inner"),
                        &log),
            0)
      << log;
  std::filesystem::create_directories(dir_ / "www");
  std::filesystem::create_directories(dir_ / "nginx");
  // No private key is given, so this outer archive carries no signature although the one inside it
  // does.
  ASSERT_EQ(RunPackager("archive --out " + Q("www/outer.p2.l2") + " " + Q("outer"), &log), 0)
      << log;
  testsupport::NginxServer nginx(dir_ / "www", dir_ / "nginx");
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  // The rule has to hold for both ways of reading an archive, from a local file and from a
  // download.
  for (const std::string& source : {Q("www/outer.p2.l2"), ShellQuote(nginx.Url("outer.p2.l2"))}) {
    SCOPED_TRACE(source);
    std::filesystem::remove_all(dir_ / "out");
    EXPECT_EQ(RunPackager("extract --public key.pub " + source + " out", &log), 1) << log;
    // Without this line a missing mark would prove little: the nested archive might have been
    // refused before its pack200 entry came into play.
    EXPECT_NE(log.find("[Unarchiver] Archive signature verified.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[Unarchiver] ERROR - unable to verify signature"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(mark)) << log;
    EXPECT_EQ(Listing(dir_ / "out"), std::vector<std::string>{});
  }
  // Signed as well, the outer archive vouches for its tool, which then runs
  // for the nested entry once both checks have passed.
  ASSERT_EQ(RunPackager("archive --private key.priv --out signed.p2.l2 " + Q("outer"), &log), 0);
  // The last pass of the loop left "out" empty, so it is accepted as a target. The status is 0
  // even though this tool only makes its mark and produces no jar.
  EXPECT_EQ(RunPackager("extract --public key.pub signed.p2.l2 out", &log), 0) << log;
  EXPECT_TRUE(std::filesystem::exists(mark)) << log;
}

}  // namespace
}  // namespace qv
