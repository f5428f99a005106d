// The packaging tool's key and hash commands, run as the real program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/helpers.h"
#include "integrity/signing.h"

namespace qv {
namespace {

// Runs the built packager program through a shell and checks its exit status, both output streams
// and the files it leaves. Each test works in a new temporary folder that SetUp makes and TearDown
// deletes, and QV_BUILD_DIR must name the build tree that holds the program. RunPackager quotes
// the arguments, waits for the exit and returns an Outcome, whose status is -1 when the pipe could
// not be opened or the shell did not exit normally. The keygen signing test then loads the written
// files with the library's own functions, so that the tool's output is checked against the code
// that uses it.
struct Outcome {
  int status;
  std::string out;  // standard output
  std::string err;  // standard error
};

class Packager : public testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qv-packager-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const char* build = getenv("QV_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    program_ = std::string(build) + "/packager/packager";
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    if (!preloadDir_.empty()) std::filesystem::remove_all(preloadDir_);
  }

  // A folder of this test's on a path without blanks: its own, else one
  // made in /tmp (a TMPDIR with blanks).
  std::string PreloadFolder() {
    if (dir_.find_first_of(" \t:") == std::string::npos) return dir_;
    if (preloadDir_.empty()) {
      std::string pattern = "/tmp/qv-preload-XXXXXX";
      if (mkdtemp(pattern.data()) != nullptr) preloadDir_ = pattern;
    }
    return preloadDir_;
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A file that cannot be opened gives an empty string, just like an empty file, so only a
  // comparison with non-empty text also proves that the file exists.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // `environment`: NAME=VALUE words put before the program.
  Outcome RunPackager(const std::vector<std::string>& args,
                      const std::vector<std::string>& environment = {}) const {
    // env(1) takes the words as they are (quoted, the shell would not).
    std::string command = environment.empty() ? "" : "env ";
    for (const std::string& word : environment) command += ShellQuote(word) + " ";
    command += ShellQuote(program_);
    for (const std::string& arg : args) command += " " + ShellQuote(arg);
    command += " 2>" + ShellQuote(Path("stderr"));
    FILE* pipe = popen(command.c_str(), "r");
    Outcome run{-1, "", ""};
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = Slurp(Path("stderr"));
    return run;
  }

  std::string dir_, program_, preloadDir_;
};

// The default key is RSA-4096: its public text is the 1100-digit
// SubjectPublicKeyInfo the tail carries, and it verifies what the private
// key file signs.
TEST_F(Packager, KeygenMakesAKeyPairThatSignsAndVerifies) {
  Outcome run =
      RunPackager({"keygen", "--private", Path("signing.key"), "--public", Path("signing.pub")});
  ASSERT_EQ(run.status, 0) << run.err;
  // Dashes like these frame PEM text; finding them here would mean that key text was printed.
  EXPECT_EQ(run.out.find("-----"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(Path("signing.key").c_str(), &st), 0);
  // The mask keeps the nine permission bits: the owner may read and write, nobody else may do
  // anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string text = Slurp(Path("signing.pub"));
  // 1100 hex digits and the final newline make 1101 characters.
  ASSERT_EQ(text.size(), 1101u);
  EXPECT_EQ(text.back(), '\n');
  std::vector<uint8_t> der(1100 / 2 + 2, 0);
  // Two digits make one byte, so 1100 digits must decode to 550 bytes; the buffer has two bytes to
  // spare.
  ASSERT_EQ(HexToBytes(der, text.substr(0, 1100)), 550);
  testing::internal::CaptureStdout();
  RsaKeyPtr publicKey = ImportPublicKey(der.data(), 550);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(publicKey);

  std::string error;
  RsaKeyPtr privateKey = ReadPrivateKeyFile(Path("signing.key"), &error);
  ASSERT_TRUE(privateKey) << error;
  std::ofstream(Path("archive")) << "archive bytes";
  std::optional<ArchiveDigest> digest = MixedDigestOfFile(Path("archive"), &error);
  ASSERT_TRUE(digest) << error;
  auto signature = SignArchiveDigest(*digest, *privateKey, &error);
  ASSERT_TRUE(signature) << error;
  // An RSA signature is as long as the modulus: 4096 / 8 = 512 bytes.
  EXPECT_EQ(signature->size(), 512u);
  EXPECT_TRUE(
      VerifyArchiveSignature(signature->data(), signature->size(), *digest, publicKey.get()));

  // A second run never replaces the key.
  std::string before = Slurp(Path("signing.key"));
  // The public path is a new one, so only the existing private key can cause the refusal.
  run = RunPackager({"keygen", "--private", Path("signing.key"), "--public", Path("other.pub")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("already exists"), std::string::npos) << run.err;
  EXPECT_EQ(Slurp(Path("signing.key")), before);
}

// The early check that neither file exists runs before the key is made,
// which takes seconds; a file that appears meanwhile at either path (made
// by another run, or a link planted there) is refused by the write itself
// and never written over or through, and no lone half of a key is left.
TEST_F(Packager, KeygenNeverWritesAFileMadeWhileTheKeyIsGenerated) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's runtime must come first among a program's libraries, so
  // the pausing preload cannot go with it; the ordinary build runs this.
  GTEST_SKIP() << "the pausing preload does not run beside a sanitizer";
#endif
  struct Case {
    const char* name;
    const char* planted;  // "private" or "public"
    bool link;            // a link to a file elsewhere, else a file
  } cases[] = {
      {"public file", "public", false},
      {"public link", "public", true},
      {"private file", "private", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = Path(c.name);
    std::filesystem::create_directories(folder);
    std::string privatePath = folder + "/k", publicPath = folder + "/p";
    std::string planted = std::string(c.planted) == "public" ? publicPath : privatePath;
    std::string other = planted == publicPath ? privatePath : publicPath;
    std::string target = folder + "/elsewhere";
    std::ofstream(target) << "not a key";

    // Keygen is paused right before it opens the first of its files for
    // writing (long after it checked the paths), and the file is planted
    // then.
    std::string pidFile = folder + ".pid";
    // LD_PRELOAD splits its value at blanks: the library runs from a copy
    // in this test's folder, whatever path the checkout has.
    std::string preload = PreloadFolder() + "/fs_change_stop.so";
    std::filesystem::copy_file(QV_FS_CHANGE_STOP, preload,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(preload.find_first_of(" \t:"), std::string::npos) << preload;
    std::future<Outcome> run = std::async(std::launch::async, [&] {
      return RunPackager({"keygen", "--private", privatePath, "--public", publicPath},
                         {"LD_PRELOAD=" + preload, "QV_FS_PAUSE_UNDER=" + folder + "/",
                          "QV_FS_PAUSE_FILE=" + pidFile});
    });
    pid_t paused = 0;
    for (int i = 0; i < 6000 && paused == 0; ++i) {
      std::ifstream(pidFile) >> paused;
      if (paused == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(paused, 0) << "keygen never came to write its files";
    // It has stopped once its state says so.
    for (int i = 0; i < 6000; ++i) {
      std::string stat = Slurp("/proc/" + std::to_string(paused) + "/stat");
      size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (c.link) {
      ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
    } else {
      std::ofstream(planted) << "made meanwhile";
    }
    kill(paused, SIGCONT);
    Outcome outcome = run.get();
    EXPECT_EQ(outcome.status, 1) << outcome.out;
    EXPECT_NE(outcome.err.find(planted + ": already exists"), std::string::npos) << outcome.err;
    EXPECT_EQ(Slurp(target), "not a key");
    if (!c.link) {
      EXPECT_EQ(Slurp(planted), "made meanwhile");
    }
    EXPECT_FALSE(std::filesystem::exists(other)) << "a lone half of the key is left";
  }
}

// Status 2 is expected where the command line itself is wrong (a missing, unknown or valueless
// option), status 1 where it parses but a value or path is unacceptable.
TEST_F(Packager, BadArgumentsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;  // expected in standard error
  };
  const Case cases[] = {
      {{"keygen"}, 2, "usage: packager keygen"},
      {{"keygen", "--private", Path("k")}, 2, "usage: packager keygen"},
      {{"keygen", "--private", Path("k"), "--public", Path("k")}, 1, "two different files"},
      {{"keygen", "--private", Path("k"), "--public", Path("p"), "--bits", "512"}, 1, "key size"},
      {{"keygen", "--private", Path("k"), "--public", Path("p"), "--bits", "x"}, 1, "--bits"},
      {{"keygen", "--private", Path("k"), "--public", Path("a-file/p"), "--bits", "1536"},
       1,
       "a-file"},
      {{"keygen", "--private", Path("k"), "--public", Path("p"), "--extra"},
       2,
       "unknown option '--extra'"},
      {{"keygen", "--extra", "--private", Path("k"), "--public", Path("p")},
       2,
       "unknown option '--extra'"},
      {{"keygen", "--public", Path("p"), "--private"}, 2, "--private needs a value"},
      {{"keygen", "--public", Path("p")}, 2, "missing --private"},
      {{"keygen", "--private", Path("k"), "--public", Path("existing.pub")}, 1, "already exists"},
      {{"hash"}, 2, "usage: packager hash"},
  };
  // Two rows depend on these files: "a-file/p" needs a folder where a plain file stands, and
  // "existing.pub" is already taken.
  std::ofstream(Path("a-file")) << "a file, not a folder\n";
  std::ofstream(Path("existing.pub")) << "a public key in use\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args.back() : c.args[0]);
    Outcome run = RunPackager(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // All rows share the path "k", so a key left by one row would also disturb the rows after it.
    EXPECT_FALSE(std::filesystem::exists(Path("k")));
  }
  // Help that was asked for goes to standard output with status 0, while the usage text of a bad
  // call is expected on standard error.
  Outcome help = RunPackager({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("keygen"), std::string::npos);
  EXPECT_NE(help.out.find("hash"), std::string::npos);
  EXPECT_EQ(RunPackager({"keygen", "--help"}).status, 0);
  EXPECT_EQ(Slurp(Path("existing.pub")), "a public key in use\n") << "never overwritten";
}

TEST_F(Packager, KeygenCreatesTheParentFolders) {
  // Not even "keys" exists yet, so two levels must be made for each path. The small key size keeps
  // the run short.
  Outcome run = RunPackager({"keygen", "--private", Path("keys/new/k"), "--public",
                             Path("keys/other/p"), "--bits", "1040"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::is_regular_file(Path("keys/new/k")));
  EXPECT_TRUE(std::filesystem::is_regular_file(Path("keys/other/p")));
}

TEST_F(Packager, HashPrintsOneLinePerFileAndFailsForUnreadableOnes) {
  // Each temporary stream closes at the end of its statement, so the contents are on disk before
  // the program starts.
  std::ofstream(Path("abc")) << "abc";
  std::ofstream(Path("empty"));
  std::ofstream(Path("odd\\name"));
  // The first 64 digits are the SHA-256 of the contents, the last 64 the Keccak-256 of the same
  // bytes.
  const std::string abc =
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
      "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45";
  const std::string empty =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
      "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470";

  Outcome run = RunPackager({"hash", Path("abc"), Path("empty")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, abc + "  " + Path("abc") + "\n" + empty + "  " + Path("empty") + "\n");

  // The two bad paths come first, which shows that a failure does not stop the files after it from
  // being hashed, though the final status is still 1.
  run = RunPackager({"hash", Path("missing"), dir_, Path("abc"), Path("odd\\name")});
  EXPECT_EQ(run.status, 1);
  // A name with a backslash is printed with that backslash doubled, and its line starts with one
  // more as a marker. The digest is that of empty input because the file has no contents.
  EXPECT_EQ(run.out, abc + "  " + Path("abc") + "\n\\" + empty + "  " + dir_ + "/odd\\\\name\n");
  EXPECT_NE(run.err.find(Path("missing") + ": cannot open"), std::string::npos) << run.err;
  // A folder can be opened for reading on Linux but its bytes cannot be read, hence a different
  // message from the missing file's.
  EXPECT_NE(run.err.find(dir_ + ": cannot read"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace qv
