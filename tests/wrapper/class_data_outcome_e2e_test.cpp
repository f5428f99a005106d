// Class data never changes how a start ends: for each of a table of JVM
// options, runtime states and faults, every start of the application
// through the wrapper (in-process and spawned) and through the launcher
// ends with the status and output that `java -cp` of the same runtime gives
// with the same options, while its class data is recorded, made, finished,
// used or refused; and where the archive can serve, it comes and is used.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/wrapper/class_data_fixture.h"

namespace qv::wrappertest {
namespace {

namespace fs = std::filesystem;

enum class Runtime { kAsInstalled, kNoArchive, kDamagedArchive };
enum class Fault { kNone, kFullDisk, kTerm, kKill };

struct Row {
  const char* name;
  std::vector<std::string> options;  // the launch file's; "{runtime}" is the installed runtime
  Runtime runtime;
  Fault fault;
  bool used;  // whether the starts come to use the application's archive
};

const Row kRows[] = {
    {"NoArchiveInTheRuntime", {}, Runtime::kNoArchive, Fault::kNone, true},
    {"ADamagedArchiveInTheRuntime", {}, Runtime::kDamagedArchive, Fault::kNone, true},
    {"NoCompressedClassPointers",
     {"-XX:-UseCompressedClassPointers"},
     Runtime::kAsInstalled,
     Fault::kNone,
     false},
    {"NoCompressedOops", {"-XX:-UseCompressedOops"}, Runtime::kAsInstalled, Fault::kNone, false},
    {"SharingOff", {"-Xshare:off"}, Runtime::kAsInstalled, Fault::kNone, false},
    {"TheUsersOwnArchive",
     {"-XX:SharedArchiveFile={runtime}/lib/server/classes.jsa"},
     Runtime::kAsInstalled,
     Fault::kNone,
     false},
    {"ZGC", {"-XX:+UseZGC"}, Runtime::kAsInstalled, Fault::kNone, false},
    {"SerialGC", {"-XX:+UseSerialGC"}, Runtime::kAsInstalled, Fault::kNone, true},
    {"A40GiBHeap", {"-Xmx40g"}, Runtime::kAsInstalled, Fault::kNone, false},
    {"AFullDisk", {}, Runtime::kAsInstalled, Fault::kFullDisk, true},
    {"AFirstStartEndedBySIGTERM", {}, Runtime::kAsInstalled, Fault::kTerm, true},
    {"AFirstStartEndedBySIGKILL", {}, Runtime::kAsInstalled, Fault::kKill, true},
};

// What the application and its JVM wrote, without what the programs write
// themselves: the lines of our own log ("+<ms> [Part] ..."), the system
// log's ("<date> <time> <program>[<pid>:<tid>] ...") and the wrapper's
// progress lines. A log line the program wrote without its end has what
// follows glued to it: the part from where the JVM's or the application's
// text begins is kept.
std::string AppOutput(const std::string& text) {
  static const std::regex systemLog(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [^ ]+\[\d+:\d+\] .*)");
  std::string kept;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (std::regex_match(line, systemLog) || line == "Extracting wrapper tail..." ||
        line.starts_with("[Splash] ")) {
      continue;
    }
    if (line.size() > 1 && line[0] == '+' && isdigit(static_cast<unsigned char>(line[1]))) {
      size_t from = std::string::npos;
      for (const char* theirs : {"[ManyClasses]", "OpenJDK", "Error", "[0.", "Exception"}) {
        from = std::min(from, line.find(theirs));
      }
      if (from == std::string::npos) continue;
      line = line.substr(from);
    }
    kept += line + "\n";
  }
  return kept;
}

class ClassDataOutcomeE2ETest : public AppClassDataE2ETest,
                                public ::testing::WithParamInterface<Row> {
 protected:
  void TearDown() override {
    AppClassDataE2ETest::TearDown();
    if (!tmpfs_.empty()) umount2(tmpfs_.c_str(), MNT_DETACH);
  }
  struct Mode {
    const char* name;
    std::string program;
    std::vector<std::string> args;  // before the application's own
  };
  std::string Runtime() const { return appMaster_ + "/Quvelta-Mac64JRE-17-complete"; }
  std::string Jar() const { return appMaster_ + "/Quvelta-QuveltaSample-1-complete/many.jar"; }

  // One start; with `signal`, the application stays up until the signal
  // ends the start's whole process group.
  RunResult Start(const Mode& mode, int signal = 0) {
    std::vector<std::string> args = mode.args;
    if (signal != 0) args.push_back("stay");
    RunOptions options;
    if (signal != 0) {
      options.whileRunning = [signal](pid_t pid, const std::string& out, const std::string&) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Contains(ReadFile(out), "[ManyClasses] up") &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(-pid, signal);
      };
    }
    RunResult r = RunProgram(mode.program, args, options, appMaster_);
    // What a program logs after it closed its log file (the launcher has
    // none) is only on its output.
    r.log += r.out;
    return r;
  }
  // A start that must end as `java -cp` does.
  RunResult Expect(const Mode& mode, const RunResult& reference, const char* step) {
    SCOPED_TRACE(step);
    RunResult r = Start(mode);
    EXPECT_EQ(r.status, reference.status) << r.out << r.err;
    EXPECT_EQ(AppOutput(r.out), AppOutput(reference.out)) << r.out;
    EXPECT_EQ(AppOutput(r.err), AppOutput(reference.err)) << r.err;
    return r;
  }
  void Fill(bool full) {
    std::string filler = tmpfs_ + "/filler";
    fs::remove(filler);
    if (!full) return;
    // Room for the starts' own small files, none for an archive.
    struct statvfs st {};
    ASSERT_EQ(statvfs(tmpfs_.c_str(), &st), 0);
    off_t room = static_cast<off_t>(st.f_bavail * st.f_frsize) - (2 << 20);
    std::ofstream(filler).close();
    ASSERT_EQ(truncate(filler.c_str(), 0), 0);
    int fd = open(filler.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(posix_fallocate(fd, 0, room), 0);
    close(fd);
  }
  std::string tmpfs_;
};

TEST_P(ClassDataOutcomeE2ETest, EveryStartEndsAsJavaDoes) {
  const Row& row = GetParam();
  if (row.fault == Fault::kFullDisk) {
    // A small file system of its own over the master folder's parent, in
    // this test's mount namespace.
    tmpfs_ = fs::path(appMaster_).parent_path();
    fs::create_directories(tmpfs_);
    ASSERT_EQ(mount("tmpfs", tmpfs_.c_str(), "tmpfs", 0, "size=256m,mode=0755"), 0)
        << strerror(errno);
  }
  std::vector<std::string> options;
  for (std::string option : row.options) {
    if (size_t at = option.find("{runtime}"); at != std::string::npos)
      option.replace(at, 9, Runtime());
    options.push_back(option);
  }
  std::vector<Mode> modes = {
      {"in-process", Wrap("InProcess", {}, options), {}},
      {"spawned", Wrap("Spawned", {{"force_spawn", "true"}}, options), {}},
      {"launcher", Launcher(), options},
  };
  modes[2].args.insert(modes[2].args.end(), {"-cp", Jar(), kMain});
  // The install, then the runtime as the row has it.
  ASSERT_EQ(Start(modes[0]).status, 0);
  std::string archive = Runtime() + "/lib/server/classes.jsa";
  if (row.runtime == Runtime::kNoArchive) {
    for (const auto& e : fs::directory_iterator(Runtime() + "/lib/server"))
      if (e.path().extension() == ".jsa") fs::remove(e.path());
  } else if (row.runtime == Runtime::kDamagedArchive) {
    // In its header, where the JVM notices (damage further in can make
    // `java -cp` itself crash, which no start could then be compared with).
    fs::permissions(archive, fs::perms::owner_write, fs::perm_options::add);
    std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8);
    f.write(std::string(8, '\x5a').data(), 8);
  }
  std::vector<std::string> javaArgs = options;
  javaArgs.insert(javaArgs.end(), {"-cp", Jar(), kMain});
  RunResult reference = RunProgram(Runtime() + "/bin/java", javaArgs);
  ASSERT_EQ(reference.status, 0) << reference.out << reference.err;
  ASSERT_TRUE(Contains(reference.out, "[ManyClasses] {big=12,")) << reference.out;

  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    fs::remove_all(appMaster_ + "/" + kAppClassDataFolder);
    int signal = row.fault == Fault::kTerm ? SIGTERM : row.fault == Fault::kKill ? SIGKILL : 0;
    if (signal != 0) {
      RunResult killed = Start(mode, signal);
      EXPECT_TRUE(Contains(killed.out, "[ManyClasses] up")) << killed.out << killed.err;
      KillLeftovers();
    }
    if (row.fault == Fault::kFullDisk) {
      Fill(true);
      Expect(mode, reference, "records on a full disk");
      Expect(mode, reference, "has the archive dumped on a full disk");
      WaitForDumps();
      RunResult after = Expect(mode, reference, "after the dump on a full disk");
      // Whether the dump met the full disk depends on how small the
      // archive comes out beside the starts' own files (a launcher's dump
      // has been seen to fit): either it did not finish and none is used, or
      // the archive that is used was finished whole.
      if (Contains(after.log, "[ClassData] Using ")) {
        EXPECT_TRUE(Contains(after.log, "[ClassData] Finished ")) << after.log;
      } else {
        EXPECT_TRUE(Contains(after.log, ": its dump did not finish")) << after.log;
      }
      Fill(false);
    }
    RunResult first = Expect(mode, reference, "first");
    if (signal != 0) {
      // What the killed start recorded is what the archive is made from.
      EXPECT_TRUE(Contains(first.log, "[ClassData] Making ")) << first.log;
    }
    Expect(mode, reference, "second");
    WaitForDumps();
    RunResult third = Expect(mode, reference, "third");
    if (row.used) {
      EXPECT_TRUE(Contains(third.log, "[ClassData] Using ")) << third.log;
    } else {
      // Every start says why it goes without.
      EXPECT_TRUE(Contains(first.log, "[ClassData] None: ")) << first.log;
      EXPECT_TRUE(Contains(third.log, "[ClassData] None: ")) << third.log;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ClassDataOutcomeE2ETest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::wrappertest
