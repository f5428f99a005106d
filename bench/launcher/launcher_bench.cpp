// launcher_bench [rounds]: installs the project's runtime into a master
// folder of the (throwaway) home as the wrapper does, makes a launcher for
// it, then times, alternately, the launcher and the installed runtime's
// java starting the same hello-world class.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/fs.h"
#include "packager/archive/tail_writer.h"
#include "runtime/jre_bundle.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// An unset variable reads as an empty string, since building a std::string from a null pointer is
// undefined.
std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

// Runs the program with output to `outPath`; the exit status, -1 on failure.
// `cpuMs`, when given, receives the child's user and system time.
int Run(const std::vector<std::string>& args, const std::string& outPath, double* cpuMs = nullptr) {
  std::vector<char*> argv;
  // The pointers borrow from `args`, which outlives the call; posix_spawn takes char* but leaves
  // the strings unchanged.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in the order added, so descriptor 1 is already the output file when 2 is
  // duplicated from it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  int status = -1;
  // posix_spawn does not search PATH, so args[0] must be a path. If the spawn fails, status keeps
  // its -1.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    rusage usage{};
    // wait4 reports the usage of this one child, where RUSAGE_CHILDREN would add up all earlier
    // runs.
    wait4(pid, &status, 0, &usage);
    status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // 45000 us of user and 12000 us of system time, with no whole seconds, give 57 ms.
    if (cpuMs) {
      *cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

struct Sample {
  std::vector<double> wallMs, cpuMs;
};

// The wall time runs from before the spawn until the child is reaped. A failed run ends the
// benchmark, so no sample holds the time of a broken start.
void TimeRun(const std::vector<std::string>& args, Sample& sample) {
  auto start = std::chrono::steady_clock::now();
  double cpu = 0;
  int status = Run(args, "/dev/null", &cpu);
  auto end = std::chrono::steady_clock::now();
  if (status != 0) {
    fprintf(stderr, "%s ended with %d\n", args[0].c_str(), status);
    exit(1);
  }
  sample.wallMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  sample.cpuMs.push_back(cpu);
}

// Takes a copy, so sorting leaves the caller's order alone. Of 41 values it returns v[20], of 4
// the mean of v[1] and v[2]; the list must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 41;
  // atoi turns text that is no number into 0, which lands here too; at least one round is needed
  // for Median.
  if (rounds < 1) rounds = 41;
  std::string runtime = Env("QV_TEST_RUNTIME");
  std::string jar = Env("QV_TEST_JARS") + "/a.jar";
  std::string scratch = Env("TMPDIR");
  if (!fs::exists(runtime + "/Contents/Home/bin/java") || !fs::exists(jar) || scratch.empty()) {
    fprintf(stderr, "needs QV_TEST_RUNTIME, QV_TEST_JARS and TMPDIR (run bench/launcher/run.sh)\n");
    return 2;
  }

  // The runtime as the wrapper installs it, and the launcher of its app.
  std::string master = qv::MasterFolder(qv::SharedDir("perm_user"), "Bench");
  // EnsureFolder makes a single level; SharedDir has already made the folders above it, under the
  // home named in the password database rather than in $HOME.
  qv::EnsureFolder(master);
  std::string bundle = master + "/Quvelta-Mac64JRE-17-complete.plugin";
  // Without an overwrite option the copy throws on a file that already exists, so each run needs a
  // fresh home.
  fs::copy(runtime, bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::string jre = qv::InitJREBundle(bundle);
  std::string launcher = scratch + "/Bench.app/Contents/MacOS/launcher";
  fs::create_directories(fs::path(launcher).parent_path());
  qv::TailFields fields;
  // These two values repeat the ones given to MasterFolder and SharedDir above; change them
  // together.
  fields.appName = "Bench";
  fields.installType = "perm_user";
  std::string error;
  if (!qv::packager::WriteProgramWithTail(Env("QV_BUILD_DIR") + "/launcher/launcher", launcher,
                                          fields, {}, error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  std::vector<std::string> viaLauncher = {launcher, "-cp", jar, "com.example.Hello"};
  std::vector<std::string> viaJava = {jre + "/bin/java", "-cp", jar, "com.example.Hello"};
  // Both must really run the class.
  for (const auto* args : {&viaLauncher, &viaJava}) {
    std::string out = scratch + "/check.out";
    // Run truncates the file, so the second check cannot pass on the first one's output.
    if (Run(*args, out) != 0 || Slurp(out).find("Hello, world\n") == std::string::npos) {
      fprintf(stderr, "%s did not run the class:\n%s", (*args)[0].c_str(), Slurp(out).c_str());
      return 1;
    }
  }

  Sample warm, viaL, viaJ;
  for (int i = 0; i < 3; ++i) {  // warm the page cache
    TimeRun(viaLauncher, warm);
    TimeRun(viaJava, warm);
  }
  // Even rounds start with java: of 41 rounds it goes first in 21, the launcher in 20.
  for (int i = 0; i < rounds; ++i) {
    // Alternate which goes first, so neither always runs on a warmer cache.
    if (i % 2) {
      TimeRun(viaLauncher, viaL);
      TimeRun(viaJava, viaJ);
    } else {
      TimeRun(viaJava, viaJ);
      TimeRun(viaLauncher, viaL);
    }
  }
  double l = Median(viaL.wallMs), j = Median(viaJ.wallMs);
  printf("launcher start-up, %d rounds, hello-world main on the same runtime\n", rounds);
  printf("                             wall median   cpu median (user+sys)\n");
  printf("  launcher (in-process JNI)  %8.1f ms   %8.1f ms\n", l, Median(viaL.cpuMs));
  printf("  java -cp app.jar Main      %8.1f ms   %8.1f ms\n", j, Median(viaJ.cpuMs));
  // Below 1 the launcher is faster: 40 ms against 50 ms prints 0.80. Missing the target does not
  // change the exit status.
  printf("  ratio launcher/java        %8.2f      %8.2f   (target: wall <= 1.00)\n", l / j,
         Median(viaL.cpuMs) / Median(viaJ.cpuMs));
  return 0;
}
