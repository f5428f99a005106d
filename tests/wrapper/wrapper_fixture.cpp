/*
 * Builds app bundles around the real wrapper, runs them as separate processes and reads back what
 * they left on disk, for the end-to-end tests. SharedInputs makes the signed component, runtime
 * and application archives once per process, and MakeBundle turns them and a recipe into a bundle
 * with its params file and tail. RunProgram starts the program in a process group of its own and
 * collects status, output and log, while WaitForReport polls for the file the probe writes. The
 * tree helpers describe folders as maps, so that two states compare with ==. WrapperTest empties
 * the user's Library before each test and kills leftover groups after it, so it runs only in the
 * sandbox.
 */
#include "tests/wrapper/wrapper_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>

#include "common/fs.h"
#include "common/helpers.h"
#include "integrity/signing.h"
#include "launch/launch_file.h"
#include "packager/archive/archive_writer.h"
#include "packager/archive/tail_writer.h"
#include "packager/bundle/wrap.h"

namespace qv::wrappertest {

namespace fs = std::filesystem;

// Plain text rather than real certificates; SharedInputs writes it as the component's cacerts.
const char kComponentCacerts[] = "component trust store for the wrapper tests\n";

namespace {

// An unset variable reads the same as an empty one, which InSandbox relies on.
std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

// A failing command is only printed and does not fail the test by itself.
void Shell(const std::string& command) {
  if (system(command.c_str()) != 0)
    fprintf(stderr, "fixture command failed: %s\n", command.c_str());
}

// Inside single quotes the shell takes each character as it is, so only the quote itself needs
// work: close, add an escaped quote, open again. For example, it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Process groups of the runs so far, for KillLeftovers.
std::mutex gGroupsMutex;
// Guarded by gGroupsMutex. RunProgram adds the pid of each child, which is also its group's id
// because the child leads its own group.
std::vector<pid_t> gGroups;

// Owns the key that Inputs::key points to, so it has to stay set for as long as the tests use the
// inputs.
RsaKeyPtr gSharedKey;
RsaKeyPtr gOtherKey;

// Generated at the first call and then kept, so archives signed with it share one key within a
// run. Returns null when the generation fails.
const rsa_key* OtherKey() {
  if (!gOtherKey) {
    std::string error;
    gOtherKey = GenerateSigningKey(2048, &error);
    if (!gOtherKey) fprintf(stderr, "no second key: %s\n", error.c_str());
  }
  return gOtherKey.get();
}

// Streams what the callback adds straight into the file. The result is true only if the callback,
// the writer and the closing succeeded.
bool WriteEntries(const std::string& path,
                  const std::function<bool(packager::ArchiveWriter&)>& add) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  packager::ArchiveWriter writer([file](std::span<const uint8_t> bytes) {
    return fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  });
  bool ok = add(writer) && writer.ok();
  // fclose comes first in the condition so that the file is closed even when adding failed; it
  // also flushes, so a full disk may show only here.
  return fclose(file) == 0 && ok;
}

// The name goes into the XML unescaped, so it must hold no &, < or >. The executable is fixed as
// "wrapper", the file name MakeBundle gives the program.
std::string Plist(const std::string& bundleName) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>wrapper</string>\n"
         "\t<key>CFBundleName</key>\n\t<string>" +
         bundleName + "</string>\n</dict>\n</plist>\n";
}

// The params file as the packaging tool writes it.
std::string ParamsBytes(const std::vector<DynamicParam>& params) {
  std::string out, error;
  // Marks the running test as failed but lets it go on with whatever bytes are in out.
  if (!packager::ParamsFileBytes(params, out, error)) ADD_FAILURE() << error;
  return out;
}

}  // namespace

std::string ArchiveWithKey(const std::string& folder, const std::string& outPath,
                           const rsa_key* key, int preset);

namespace {

// The sandbox already gives the tests a private /tmp (with the checkout
// still reachable in it when it lies there); what is left is to end the
// programs a failed test left running.
class SandboxEnvironment : public ::testing::Environment {
 public:
  // Runs once after the last test and catches processes that no fixture's TearDown has ended.
  void TearDown() override { KillLeftovers(); }
};

}  // namespace

std::string BuiltWrapper() {
  return Env("QV_BUILD_DIR") + "/wrapper/wrapper";
}
std::string TestBuildWrapper() {
  return Env("QV_BUILD_DIR") + "/tests/support/wrapper_for_tests";
}
std::string TestRuntime() {
  return Env("QV_TEST_RUNTIME");
}
// Both variables matter: the inputs and the output of the runs are written below TMPDIR, and
// ClearLibrary deletes a folder in the user's home.
bool InSandbox() {
  return !Env("QV_SANDBOX_HOME").empty() && !Env("TMPDIR").empty();
}

// GoogleTest takes ownership of the environment and deletes it, so it is not freed here. Call this
// before RUN_ALL_TESTS.
void InstallSandboxEnvironment() {
  ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);
}

// Returns outPath whether or not the writing succeeded, so that calls can be nested; a failure is
// only printed. SharedInputs calls this instead of MakeArchive, because MakeArchive may call
// SharedInputs, and entering the same call_once again from inside it would hang.
std::string ArchiveWithKey(const std::string& folder, const std::string& outPath,
                           const rsa_key* key, int preset) {
  packager::FolderArchiveOptions options;
  options.preset = preset;
  options.signingKey = key;
  std::string error;
  if (!packager::WriteFolderArchive(folder, outPath, options, &error)) {
    fprintf(stderr, "archive %s: %s\n", outPath.c_str(), error.c_str());
  }
  return outPath;
}

// A signing value other than the two handled here leaves the key null. The first use of kSharedKey
// builds the whole set of shared inputs.
std::string MakeArchive(const std::string& folder, const std::string& outPath, Signing signing,
                        int preset) {
  const rsa_key* key = nullptr;
  if (signing == Signing::kSharedKey) key = SharedInputs().key;
  if (signing == Signing::kOtherKey) key = OtherKey();
  return ArchiveWithKey(folder, outPath, key, preset);
}

// Writes a file holding a single archive entry and returns its path, ready to be put into
// WrapperRecipe::entries.
std::string EntryFile(const std::string& path, int type, const std::string& entryPath,
                      const std::string& dataFile) {
  WriteEntries(path, [&](packager::ArchiveWriter& w) {
    std::string error;
    return w.AddFile(type, entryPath, dataFile, &error);
  });
  return path;
}

std::string EntryFileOfBytes(const std::string& path, int type, const std::string& entryPath,
                             const std::string& data) {
  WriteEntries(path, [&](packager::ArchiveWriter& w) { return w.AddData(type, entryPath, data); });
  return path;
}

// The first caller builds everything, and callers on other threads wait in call_once until it is
// done. The folders and archives are shared by the tests of the process, so a test that needs a
// variation copies a folder and changes the copy.
const Inputs& SharedInputs() {
  static Inputs inputs;
  static std::once_flag once;
  std::call_once(once, [] {
    Inputs& in = inputs;
    in.dir = Env("TMPDIR") + "/inputs";
    fs::create_directories(in.dir);

    std::string error;
    gSharedKey = ReadPrivateKeyFile(
        Env("QV_SOURCE_DIR") + "/tests/wrapper/data/extract_test_key.pem", &error);
    if (!gSharedKey) fprintf(stderr, "no signing key: %s\n", error.c_str());
    in.key = gSharedKey.get();
    // Without a key the hex stays empty, and bundles that take the default key then carry none.
    if (in.key) in.publicKeyHex = PublicKeyHex(*in.key).value_or("");

    in.png = in.dir + "/splash.png";
    Shell("ppmmake rgb:30/60/c0 120 80 | pnmtopng > " + Quote(in.png) + " 2>/dev/null");

    // The component: its launch file, the probe classes and a trust store.
    std::string component = in.dir + "/component";
    fs::create_directories(component + "/classes");
    fs::copy(QV_PROBE_CLASSES, component + "/classes", fs::copy_options::recursive);
    WriteFile(component + "/cacerts", kComponentCacerts);
    LaunchFile launch;
    launch.version = 6;
    launch.mainClass = "com.quvelta.probe.Probe";
    launch.appName = "ProbeApp";
    launch.jvmMemOld = 256;
    // The folder of probe classes copied into the component above.
    launch.classpath = {"classes"};
    launch.extraArgs = {"--from-launch-file"};
    launch.jreCompatibilityClass = "com.quvelta.probe.Compat";
    launch.postInstallClass = "";
    launch.preUninstallClass = "";
    launch.appJvmOptions = {"-Dqv.probe.opt=launchfile"};
    launch.mustFork = false;
    if (WriteLaunchFile(component + "/QuveltaLaunch", launch, error) != 0) {
      fprintf(stderr, "launch file: %s\n", error.c_str());
    }
    // Comes after the launch file is written, since the archive takes the folder as it is at this
    // moment.
    in.componentArchive = ArchiveWithKey(component, in.dir + "/component.p2.l2", in.key, 0);

    // The runtime without its class-data sharing archive, which every
    // install makes anew.
    std::string runtime = in.dir + "/runtime";
    // Works on a copy, so that removing the class-data file below leaves the test runtime itself
    // alone. The target must not exist yet: cp would otherwise put the copy inside it, one level
    // too deep.
    Shell("cp -a " + Quote(TestRuntime()) + " " + Quote(runtime));
    fs::remove(runtime + "/Contents/Home/lib/server/classes.jsa");
    in.runtimeArchive = ArchiveWithKey(runtime, in.dir + "/runtime.p2.l2", in.key, 0);

    std::string app = in.dir + "/app";
    fs::create_directories(app + "/data");
    WriteFile(app + "/app.txt", "the application\n");
    WriteFile(app + "/data/settings.txt", "setting=1\n");
    in.appArchive = ArchiveWithKey(app, in.dir + "/app.p2.l2", in.key, 0);
  });
  return inputs;
}

// Lays out the bundle in dir and leaves the single entries in dir/entries, numbered 1 to 8, where
// tests can read them back. The report path is the same for each bundle made in dir, and an
// earlier report is not removed, so a caller that waits for a new one must delete the old one or
// use another folder.
Bundle MakeBundle(const WrapperRecipe& recipe, const std::string& dir) {
  const Inputs& in = SharedInputs();
  Bundle b;
  b.app = dir + "/" + recipe.bundleName + ".app";
  b.program = b.app + "/Contents/MacOS/wrapper";
  b.report = dir + "/report.txt";
  // Clears an earlier bundle of the same name, so that for instance its Resources/Tail cannot
  // linger beside a program that carries its own tail.
  fs::remove_all(b.app);
  fs::create_directories(b.app + "/Contents/MacOS");
  fs::create_directories(b.app + "/Contents/Resources");
  WriteFile(b.app + "/Contents/Info.plist", Plist(recipe.bundleName));

  if (recipe.withParams) {
    std::vector<DynamicParam> params = {{"probe_report", b.report}};
    if (!recipe.jreName.empty()) params.push_back({"jre_name", recipe.jreName});
    // The recipe's own params go last, after the report path and the runtime name.
    params.insert(params.end(), recipe.params.begin(), recipe.params.end());
    WriteFile(b.app + "/Contents/Resources/AppParams.excludefromsigning", ParamsBytes(params));
  }

  TailFields t;
  t.appName = recipe.appName;
  t.appVersion = recipe.appVersion;
  t.jreVersion = recipe.jreVersion;
  t.guVersion = recipe.guVersion;
  t.minSplashMs = recipe.minSplashMs;
  // Unset and empty differ: an unset key means the shared one, while an empty string is kept and
  // makes a wrapper without a key.
  t.signaturePublicKey = recipe.publicKeyHex.value_or(in.publicKeyHex);
  t.canOverrideSplash = recipe.canOverrideSplash;
  t.installType = recipe.installType;
  t.silentParameter = recipe.silentParameter;
  t.requiredJavaVersion = recipe.requiredJavaVersion;
  t.updateUrl = recipe.updateUrl;
  t.skipSystemJre = recipe.skipSystemJre;

  std::string entryDir = dir + "/entries";
  fs::create_directories(entryDir);
  std::vector<std::string> entries;
  // The entries follow the version fields: without a guVersion there are none, and an empty
  // jreVersion or appVersion leaves out its part. The file names stay fixed but the positions move
  // up: without a runtime, file 7 sits at index 5 instead of 6.
  if (!recipe.guVersion.empty()) {
    entries.push_back(EntryFileOfBytes(entryDir + "/1", 0, "lzma64", "#!/bin/sh\nexit 0\n"));
    entries.push_back(EntryFile(entryDir + "/2", 0, "nativesplash.png", in.png));
    entries.push_back(EntryFile(entryDir + "/3", 0, "component.p2.l2", in.componentArchive));
    entries.push_back(EntryFileOfBytes(entryDir + "/4", 0, "component-notes.txt", "notes\n"));
    entries.push_back(EntryFileOfBytes(entryDir + "/5", 0, "component-empty", ""));
    if (!recipe.jreVersion.empty()) {
      std::string runtime =
          recipe.runtimeArchive.empty() ? in.runtimeArchive : recipe.runtimeArchive;
      entries.push_back(EntryFile(entryDir + "/6", 0, "runtime.p2.l2", runtime));
    }
    if (!recipe.appVersion.empty()) {
      entries.push_back(EntryFile(entryDir + "/7", 0, "application.p2.l2", in.appArchive));
      entries.push_back(
          EntryFile(entryDir + "/8", 0, "Quvelta-" + recipe.appName + "-splash.png", in.png));
    }
  }
  // Indexes count from 0 and the changes apply in order. An empty path cuts the list to that many
  // entries, a path within the list replaces the entry, and one at or past the end is appended,
  // whatever its index. With 8 entries, {2, half} and {3, ""} replace the third and keep three, so
  // the tail ends with the replaced entry.
  for (const auto& [index, path] : recipe.entries) {
    if (index < 0) continue;
    if (path.empty()) {
      if (static_cast<size_t>(index) < entries.size()) entries.resize(static_cast<size_t>(index));
      continue;
    }
    if (static_cast<size_t>(index) < entries.size()) {
      entries[static_cast<size_t>(index)] = path;
    } else {
      entries.push_back(path);
    }
  }

  std::string error;
  const std::string wrapper = recipe.testBuild ? TestBuildWrapper() : BuiltWrapper();
  // Three layouts: the bare wrapper without a tail, the bare wrapper with the tail as a file in
  // Resources, or a program that carries the tail itself.
  if (!recipe.withTail) {
    fs::copy_file(wrapper, b.program, fs::copy_options::overwrite_existing);
  } else if (recipe.tailInResources) {
    fs::copy_file(wrapper, b.program, fs::copy_options::overwrite_existing);
    if (!packager::WriteTailFile(b.app + "/Contents/Resources/Tail", t, entries, error)) {
      fprintf(stderr, "tail file: %s\n", error.c_str());
    }
  } else if (!packager::WriteProgramWithTail(wrapper, b.program, t, entries, error)) {
    fprintf(stderr, "tail: %s\n", error.c_str());
  }
  // execv needs the executable bit, whichever branch above made the file.
  chmod(b.program.c_str(), 0755);
  return b;
}

// Status is the exit code, or -1 when a signal ended the program. The child itself exits with 126
// if it cannot change user, and with 127 if it cannot enter the folder or start the program.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options, const std::string& masterFolder) {
  // Runs may be started from several threads at once.
  static std::atomic<int> runCount{0};
  // The counter gives each run its own output files, also when runs overlap.
  std::string base = Env("TMPDIR") + "/run-" + std::to_string(++runCount);
  std::string outPath = base + ".out";
  std::string errPath = base + ".err";

  std::vector<std::string> argvText = {program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argvText, which must therefore not change any more before execv; the
  // list has to end with a null pointer.
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // Opened before the change of user below, so the files can be created even where that user may
    // not write.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    // Standard input is at its end from the start, so a program that reads it does not hang.
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    unsetenv("DISPLAY");
    // putenv keeps the pointer it is given instead of copying the text, hence the strdup.
    for (const std::string& e : options.env) putenv(strdup(e.c_str()));
    // The user id goes last: once it is given up, the process may no longer change its groups. The
    // same number serves as group and user id.
    if (options.asUser && (setgroups(0, nullptr) != 0 || setgid(*options.asUser) != 0 ||
                           setuid(*options.asUser) != 0)) {
      _exit(126);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // Parent and child both set the group, so it exists whichever of them runs first. If the child
  // has already called execv, this call fails, but by then the child has done it itself.
  setpgid(pid, pid);
  {
    std::lock_guard lock(gGroupsMutex);
    gGroups.push_back(pid);
  }
  // Runs on this thread and before the deadline is set, so the time it takes does not count
  // against timeoutSeconds.
  if (options.whileRunning) options.whileRunning(pid, outPath, errPath);

  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  int status = 0;
  for (;;) {
    // Polled every 20 ms, and asked before the clock is, so a program that has just ended is not
    // reported as timed out.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      r.timedOut = true;
      // Ends only the program itself. Processes it started stay until KillLeftovers kills the
      // group.
      kill(pid, SIGKILL);
      // Waits for the killed child so that no zombie remains; the status then shows a signal and
      // becomes -1 below.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Holds what was written up to now; a process the program left running may still add to the same
  // file.
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  if (!masterFolder.empty()) {
    std::vector<std::string> logs = Entries(masterFolder + "/logs");
    // Entries sorts by name, so this is the last log in name order.
    if (!logs.empty()) r.log = ReadFile(masterFolder + "/logs/" + logs.back());
  }
  return r;
}

std::string MasterFolderOf(const std::string& appName) {
  return UserHome().value_or("/nonexistent") + "/Library/Application Support/Quvelta-" + appName;
}

// Deletes the whole Library folder, not just one application's. A folder that is not there is no
// error, and other errors are ignored.
void ClearLibrary() {
  std::error_code ec;
  fs::remove_all(UserHome().value_or("/nonexistent") + "/Library", ec);
}

// Describes a folder without modes or contents: a directory as "dir", a file as "file" and its
// size. The logs and the install lock change from run to run and are left out. The prefix is
// compared with the start of the relative path, so "Quvelta-" keeps the version folders with what
// is below them and drops "QuveltaTemp-" ones.
std::map<std::string, std::string> FolderTree(const std::string& folder,
                                              const std::string& prefix) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), folder, ec).string();
    if (rel == "logs" || rel.rfind("logs/", 0) == 0 || rel == "QVInstallLock") continue;
    if (rel.rfind(prefix, 0) != 0) continue;
    fs::file_status st = it->symlink_status(ec);
    if (fs::is_symlink(st)) {
      tree[rel] = "link " + fs::read_symlink(it->path(), ec).string();
    } else if (fs::is_directory(st)) {
      tree[rel] = "dir";
    } else {
      tree[rel] = "file " + std::to_string(fs::file_size(it->path(), ec));
    }
  }
  return tree;
}

// Adds the mode and, for regular files, a hash to FolderTree's text: "file 16" becomes "file 16
// 0644" and the hash. std::hash is only sure to repeat within one run of a program, so compare
// such maps in the same process and do not store them.
std::map<std::string, std::string> FolderContents(const std::string& folder,
                                                  const std::string& prefix) {
  std::map<std::string, std::string> tree = FolderTree(folder, prefix);
  for (auto& [rel, kind] : tree) {
    std::string path = folder + "/" + rel;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    char mode[16];
    snprintf(mode, sizeof mode, " %04o", static_cast<unsigned>(st.st_mode & 07777));
    kind += mode;
    if (S_ISREG(st.st_mode)) kind += " " + std::to_string(std::hash<std::string>{}(ReadFile(path)));
  }
  return tree;
}

namespace {

constexpr char kClassDataArchive[] = "classes.jsa";

}  // namespace

// Stricter than FolderTree: nothing is filtered out, and files are compared by digest. The
// exception is the class-data archive, described by size and first bytes.
std::map<std::string, std::string> ContentTree(const std::string& folder) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), folder, ec).string();
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) {
      // The entry vanished between being listed and being looked at; it is recorded so that a
      // comparison shows it.
      tree[rel] = "gone";
      continue;
    }
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISLNK(st.st_mode)) {
      tree[rel] = "link " + fs::read_symlink(it->path(), ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      tree[rel] = std::string("dir ") + mode;
    } else if (S_ISREG(st.st_mode) && it->path().filename() == kClassDataArchive) {
      // The runtime's class-data archive is dumped on the machine by each
      // install, and no two dumps hold the same bytes; its size and its
      // magic number still tell a whole one from a cut or empty one.
      std::string head(4, '\0');
      // A file shorter than four bytes leaves the rest of head zero.
      std::ifstream(it->path(), std::ios::binary).read(head.data(), 4);
      tree[rel] = std::string("file ") + mode + " " + std::to_string(st.st_size) + " dumped " +
                  BytesToHex(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    } else if (S_ISREG(st.st_mode)) {
      std::string error;
      std::optional<ArchiveDigest> digest = MixedDigestOfFile(it->path(), &error);
      // A failed digest goes into the map as text, so it shows up as a difference instead of
      // ending the walk.
      std::string hex = digest ? BytesToHex(*digest) : "unreadable: " + error;
      tree[rel] = std::string("file ") + mode + " " + std::to_string(st.st_size) + " " + hex;
    } else {
      tree[rel] = std::string("other ") + mode;
    }
  }
  return tree;
}

std::map<std::string, std::map<std::string, std::string>> CompleteFolderTrees(
    const std::string& master) {
  std::map<std::string, std::map<std::string, std::string>> found;
  for (const std::string& e : Entries(master)) {
    // "-complete" has 9 characters, and something must stand before it.
    // "Quvelta-Quvelta-7-complete" is taken; a name ending in "-complete.plugin" is not.
    if (e.size() > 9 && e.compare(e.size() - 9, 9, "-complete") == 0) {
      found[e] = ContentTree(master + "/" + e);
    }
  }
  return found;
}

std::vector<std::string> TempFolders(const std::string& master) {
  std::vector<std::string> found;
  for (const std::string& e : Entries(master)) {
    if (e.rfind("QuveltaTemp-", 0) == 0) found.push_back(e);
  }
  return found;
}

// A folder that cannot be opened gives an empty list. Directory order is unspecified, so the names
// are sorted for comparisons and for RunProgram's choice of log.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Looks at the path itself and does not follow links, so a link whose target is missing still
// counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool IsSymlink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A file that cannot be opened also reads as empty; use Exists to tell the two apart.
std::string ReadFile(const std::string& path) {
  // The /proc file of a process that ends while it is read fails the read
  // (ESRCH), which the stream buffer reports by throwing: that process has
  // nothing to say any more, so its file reads as empty.
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Replaces earlier content. The folder must exist already, as it is not created here.
bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

// Reads the file as soon as its path exists, so it relies on the report appearing whole. A report
// left by an earlier run is returned at once.
std::optional<Report> WaitForReport(const std::string& path, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!Exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Report report;
  std::istringstream lines(ReadFile(path));
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=' only, so "a=b=c" gives the key "a" and the value "b=c". Lines
    // without one are skipped.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    report.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return report;
}

// The first of several equal keys wins. A key with nothing after its '=' gives an empty string, a
// missing key gives nullopt.
std::optional<std::string> Value(const Report& report, const std::string& key) {
  for (const auto& [k, v] : report) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Counts up from arg.0 and stops at the first number missing: with arg.0, arg.1 and arg.3 the
// result has two arguments.
std::vector<std::string> Arguments(const Report& report) {
  std::vector<std::string> args;
  for (int i = 0;; ++i) {
    std::optional<std::string> a = Value(report, "arg." + std::to_string(i));
    if (!a) return args;
    args.push_back(*a);
  }
}

void KillLeftovers() {
  std::lock_guard lock(gGroupsMutex);
  // A negative pid addresses the whole group, which reaches children the program started unless
  // they moved to another group. For a group that is already gone the call just fails.
  for (pid_t group : gGroups) kill(-group, SIGKILL);
  // Forgotten after the kill, because the system may give the same numbers to other processes
  // later.
  gGroups.clear();
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void WrapperTest::SetUp() {
  // Has to come first: the skip returns from SetUp, so ClearLibrary never touches a home outside
  // the sandbox.
  if (!InSandbox()) GTEST_SKIP() << "needs the sandbox (tests/sandbox.sh)";
  ClearLibrary();
  master_ = MasterFolderOf("ProbeApp");
}

void WrapperTest::TearDown() {
  KillLeftovers();
}

// Uses the test's one folder, so a second bundle of the same name replaces the first and shares
// its report path.
Bundle WrapperTest::Make(const WrapperRecipe& recipe) {
  return MakeBundle(recipe, dir_.path());
}

// The log is looked for in master_, the folder of "ProbeApp", whatever application name the bundle
// carries.
RunResult WrapperTest::RunWrapper(const Bundle& b, const std::vector<std::string>& args,
                                  const RunOptions& options) {
  return RunProgram(b.program, args, options, master_);
}

}  // namespace qv::wrappertest
