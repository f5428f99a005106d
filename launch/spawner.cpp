#include "launch/spawner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

#include "common/log.h"
#include "platform/background.h"

extern char** environ;

namespace qv {

namespace {

// Starts the child; its pid, or -1 after logging the spawn call's error.
pid_t Start(const Spawner& spawner, const posix_spawn_file_actions_t* actions = nullptr,
            const posix_spawnattr_t* attributes = nullptr) {
  const std::vector<std::string>& entries = spawner.entries();
  if (entries.empty()) {
    // Nothing to start: the spawn call's own answer for an empty path.
    LogLine("[Spawner] Error - ret:%d\n", ENOENT);
    return -1;
  }
  std::vector<char*> argv;
  argv.reserve(entries.size() + 1);
  for (const std::string& entry : entries) argv.push_back(const_cast<char*>(entry.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int ret = posix_spawn(&pid, argv[0], actions, attributes, argv.data(), environ);
  if (ret != 0) {
    LogLine("[Spawner] Error - ret:%d\n", ret);
    return -1;
  }
  LogLine("[Spawner] Success - pid:%d\n", static_cast<int>(pid));
  return pid;
}

}  // namespace

std::unique_ptr<Spawner> CreateSpawner() {
  LogLine("[Spawner] Creating spawner\n");
  return std::make_unique<Spawner>();
}

void SetSpawnerExe(Spawner& spawner, const char* path) {
  LogLine("[Spawner] Setting spawner exe to %s\n", path ? path : "(null)");
  fflush(stdout);
  AddSpawnerArg(spawner, path);
}

void AddSpawnerArg(Spawner& spawner, const char* text) {
  const char* shown = text ? text : "(null)";
  if (static_cast<int>(spawner.entries_.size()) >= Spawner::kMaxEntries) {
    LogLine("[Spawner] WARNING: couldn't append argument %s\n", shown);
    return;
  }
  // An absent text leaves its slot empty, so the next text takes it.
  if (text) spawner.entries_.emplace_back(text);
  LogLine("[Spawner] Appended argument %s\n", shown);
}

int runSpawnerAndWait(Spawner& spawner) {
  pid_t pid = Start(spawner);
  if (pid < 0) return -1;
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    // The child's end is unknown (someone else reaped it): not a success.
    LogLine("[Spawner] Error - ret:%d\n", errno);
    return -1;
  }
  LogLine("[Spawner] Spawn call done pid:%d status:%d.\n", static_cast<int>(pid), status);
  if (!WIFEXITED(status)) {
    LogLine("[Spawner] runSpawnerAndWait returned %d\n", 0);
    return 0;
  }
  return WEXITSTATUS(status);
}

int runSpawner(Spawner& spawner) {
  return Start(spawner) < 0 ? -1 : 0;
}

int runSpawnerInBackground(Spawner& spawner, int keepFd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  bool ready = true;
  for (int fd : {0, 1, 2}) {
    ready = ready && posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                                      fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
  }
  // A descriptor given to itself loses its close-on-exec mark in the child.
  if (keepFd >= 0) ready = ready && posix_spawn_file_actions_adddup2(&actions, keepFd, keepFd) == 0;
  // A group of its own: what the terminal sends the application's group
  // (an interrupt) does not end the child.
  ready = ready && posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
          posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP) == 0;
  pid_t pid = -1;
  if (ready) {
    bool lowered = false;
    platform::RunAtBackgroundPriority([&] { pid = Start(spawner, &actions, &attributes); },
                                      &lowered);
    if (!lowered) LogLine("[Spawner] The child runs at the ordinary priority\n");
  } else {
    LogLine("[Spawner] Error - the child's descriptors cannot be set\n");
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void FreeSpawner(std::unique_ptr<Spawner> spawner) {
  spawner.reset();
}

}  // namespace qv
