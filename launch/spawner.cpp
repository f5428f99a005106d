#include "launch/spawner.h"

#include <cerrno>
#include <cstdio>

#include "common/log.h"
#include "platform/child_process.h"

namespace qv {

namespace {

// Starts the child; its pid, or -1 after logging the spawn call's error.
int Start(const Spawner& spawner, platform::ChildOptions options = {}, bool* lowered = nullptr) {
  options.args = spawner.entries();
  platform::Child child = platform::StartChild(options, lowered);
  if (!child.setUp()) {
    LogLine("[Spawner] Error - the child's descriptors cannot be set\n");
    return -1;
  }
  if (!child.started()) {
    LogLine("[Spawner] Error - ret:%d\n", child.error());
    return -1;
  }
  LogLine("[Spawner] Success - pid:%d\n", child.pid());
  return child.pid();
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

int runSpawnerAndWait(Spawner& spawner, int* signal) {
  if (signal) *signal = 0;
  int pid = Start(spawner);
  if (pid < 0) return -1;
  platform::ChildEnd end = platform::WaitForChild(pid);
  if (end.error != 0) {
    // The child's end is unknown (someone else reaped it): not a success.
    LogLine("[Spawner] Error - ret:%d\n", end.error);
    return -1;
  }
  LogLine("[Spawner] Spawn call done pid:%d status:%d.\n", pid, end.rawStatus);
  if (!end.exited) {
    if (signal) *signal = end.signal;
    LogLine("[Spawner] runSpawnerAndWait returned %d\n", 0);
    return 0;
  }
  return end.exitStatus;
}

int runSpawner(Spawner& spawner) {
  return Start(spawner) < 0 ? -1 : 0;
}

int runSpawnerInBackground(Spawner& spawner, int keepFd) {
  platform::ChildOptions options;
  options.input = options.output = options.errors = platform::ChildStream::kNull;
  if (keepFd >= 0) options.keepFds.push_back(keepFd);
  // A group of its own: what the terminal sends the application's group
  // (an interrupt) does not end the child.
  options.ownProcessGroup = true;
  options.lowPriority = true;
  bool lowered = false;
  int pid = Start(spawner, options, &lowered);
  if (pid >= 0 && !lowered) LogLine("[Spawner] The child runs at the ordinary priority\n");
  return pid;
}

void FreeSpawner(std::unique_ptr<Spawner> spawner) {
  spawner.reset();
}

}  // namespace qv
