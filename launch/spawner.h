// Spawner: starts an external program as a child process with an explicit
// argument list, without a shell, either waiting for its exit status or not.
//
// Typical use: CreateSpawner, SetSpawnerExe with the program path,
// AddSpawnerArg for each argument in order, runSpawnerAndWait or
// runSpawner, FreeSpawner. Entry 0 is both the program path (used
// unchanged, never looked up in PATH) and the child's first argument. The
// child gets this process's environment, working directory and open file
// descriptors unchanged. A list belongs to the thread that created it.
// Every step is narrated in the run log under "[Spawner]".
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qv {

class Spawner {
 public:
  // 500 slots, and the last one always stays empty to end the list.
  static constexpr int kSlots = 500;
  static constexpr int kMaxEntries = kSlots - 1;

  const std::vector<std::string>& entries() const { return entries_; }

 private:
  friend void AddSpawnerArg(Spawner& spawner, const char* text);
  std::vector<std::string> entries_;  // copies: callers' texts may go away
};

// A new empty list. Logs "[Spawner] Creating spawner".
std::unique_ptr<Spawner> CreateSpawner();

// Logs "[Spawner] Setting spawner exe to <path>", flushes standard output
// and appends the path. Called first on a new list.
void SetSpawnerExe(Spawner& spawner, const char* path);

// Appends `text` as the next entry ("[Spawner] Appended argument <text>").
// A null text is logged as appended but takes no slot. On a full list
// (499 entries) the text is dropped with "[Spawner] WARNING: couldn't
// append argument <text>".
void AddSpawnerArg(Spawner& spawner, const char* text);

// Starts the child and waits for it. The child's exit status (0..255, the
// low 8 bits of its exit code); 0 when a signal ended it; -1 when it could
// not be started ("[Spawner] Error - ret:<errno>"). `signal`, when given,
// gets the signal that ended the child, 0 when none did.
int runSpawnerAndWait(Spawner& spawner, int* signal = nullptr);

// Starts the child and returns at once: 0 when started, -1 when not. The
// child is never waited for and runs on after this process ends.
int runSpawner(Spawner& spawner);

// Starts the child in the background and returns at once: its pid, or -1
// when it was not started. The child runs at the system's lowest priority
// (platform/background.h) in a process group of its own, reads nothing and
// writes nowhere (its standard streams are /dev/null), and is never waited
// for. `keepFd`, when not -1,
// is a descriptor of this process the child gets too, under the same
// number, even when it is marked close-on-exec: a lock held through it lasts
// as long as the child.
int runSpawnerInBackground(Spawner& spawner, int keepFd = -1);

// Releases the list (only the list: a started child runs on).
void FreeSpawner(std::unique_ptr<Spawner> spawner);

}  // namespace qv
