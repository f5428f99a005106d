#include "packager/support/interrupt_cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::packager {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

int g_signalPipe[2] = {-1, -1};

struct Registry {
  std::mutex mutex;
  std::vector<std::string> paths;
  std::vector<pid_t> children;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // still there while the process ends
  return *registry;
}

void OnSignal(int signal) {
  int saved = errno;
  unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t written = write(g_signalPipe[1], &number, 1);
  errno = saved;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

void WatchSignals() {
  unsigned char number = 0;
  while (read(g_signalPipe[0], &number, 1) != 1) {
    if (errno != EINTR) return;
  }
  Registry& registry = TheRegistry();
  registry.mutex.lock();  // held until the end: nothing is unregistered meanwhile
  for (pid_t child : registry.children) kill(child, SIGKILL);
  // A killed child may still be finishing a write; it has ended once it can
  // be waited for (WNOWAIT leaves reaping it to the thread that started it,
  // which waits in ChildEnded on the lock held here).
  for (pid_t child : registry.children) {
    siginfo_t ended{};
    while (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
  }
  // The other threads go on until the process ends, and one may be making a
  // folder again (create_directories) while it is removed: removed until
  // nothing has come back for a while (at most about 3 s).
  int quiet = 0;
  for (int round = 0; round < 150 && quiet < 5; ++round) {
    bool found = false;
    for (const std::string& path : registry.paths) {
      if (path.empty() || !Exists(path)) continue;
      found = true;
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    quiet = found ? 0 : quiet + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  signal(number, SIG_DFL);
  kill(getpid(), number);
  _exit(128 + number);
}

void InstallHandlers() {
  if (pipe2(g_signalPipe, O_CLOEXEC) != 0) return;
  std::thread(WatchSignals).detach();
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) sigaction(signal, &action, nullptr);
}

void EnsureHandlers() {
  static std::once_flag installed;
  std::call_once(installed, InstallHandlers);
}

}  // namespace

void RemoveOnInterrupt(const std::string& path) {
  EnsureHandlers();
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.paths.push_back(path);
}

bool MakeFolderRemovedOnInterrupt(std::string& pattern) {
  EnsureHandlers();  // before the folder exists
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (!mkdtemp(pattern.data())) return false;
  registry.paths.push_back(pattern);
  return true;
}

platform::Child StartChildKilledOnInterrupt(const platform::ChildOptions& options) {
  EnsureHandlers();  // before the child exists
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  platform::Child child = platform::StartChild(options);
  if (child.started()) registry.children.push_back(child.pid());
  return child;
}

void ChildEnded(pid_t pid) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = std::find(registry.children.begin(), registry.children.end(), pid);
  if (it != registry.children.end()) registry.children.erase(it);
}

void KeepOnInterrupt(const std::string& path) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = std::find(registry.paths.begin(), registry.paths.end(), path);
  if (it != registry.paths.end()) registry.paths.erase(it);
}

}  // namespace qv::packager
