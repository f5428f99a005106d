// Child processes: the one way the system starts another program.
//
// A child is started from an explicit argument list, without a shell: the
// first entry is both the program's path (used as it is, never looked up in
// PATH) and the child's first argument. It gets this process's environment;
// what else it shares (standard streams, working folder, session, priority,
// descriptors) is said by ChildOptions. Nothing here logs: callers narrate.
// Any thread may start and wait for its own children.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv::platform {

// Where one of the child's standard streams goes.
enum class ChildStream {
  kInherit,  // this process's own
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the caller reads (Child::output)
};

struct ChildOptions {
  std::vector<std::string> args;
  ChildStream input = ChildStream::kInherit;  // kPipe is taken as kNull
  ChildStream output = ChildStream::kInherit;
  ChildStream errors = ChildStream::kInherit;
  // "": this process's working folder.
  std::string workingFolder;
  // A session of its own, which also makes it a process group of its own
  // with no controlling terminal: it outlives the terminal's hang-up.
  bool ownSession = false;
  // A process group of its own (ignored with ownSession): what the
  // terminal sends this process's group, an interrupt, does not reach it.
  bool ownProcessGroup = false;
  // At the system's lowest priority (RunAtBackgroundPriority): the child
  // and every thread it makes.
  bool lowPriority = false;
  // Descriptors of this process the child gets too, under the same
  // numbers, even when they are marked close-on-exec.
  std::vector<int> keepFds;
  // Descriptors of this process the child gets under another number, as
  // {this process's, the child's}, even when they are marked close-on-exec
  // (a hand-over pipe the child expects at a number it is told). The
  // child's number must be none of the other descriptors given to it.
  std::vector<std::pair<int, int>> renumberedFds;
};

// A started child, or the reason it was not started. Owns the reading end
// of its pipe, closed with the object; a child it names is never waited
// for or stopped by it.
class Child {
 public:
  Child() = default;
  Child(int pid, int error, int output, bool setUp = true)
      : pid_(pid), error_(error), output_(output), setUp_(setUp) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // The start's errno when it was not started (ENOENT for an empty list).
  int error() const { return error_; }
  // false when what ChildOptions asks for (streams, descriptors, working
  // folder, group) could not be set up, so no start was tried.
  bool setUp() const { return setUp_; }
  // The reading end of the pipe that the child's standard output and
  // standard error (those asked for as kPipe) share; -1 when none.
  int output() const { return output_; }
  // Everything the child writes to its pipe until it closes it; "" without
  // a pipe.
  std::string ReadOutput();

 private:
  int pid_ = -1;
  int error_ = 0;
  int output_ = -1;
  bool setUp_ = true;
};

// Starts the child. With lowPriority, `lowered` (when given) tells whether
// the system gave the lower priority; a refusal leaves the ordinary one.
Child StartChild(const ChildOptions& options, bool* lowered = nullptr);

// How a waited-for child ended.
struct ChildEnd {
  // 0, or the errno of the wait when the child's end is unknown (another
  // part of the process reaped it).
  int error = 0;
  bool exited = false;  // ended through exit(); false: a signal ended it
  int exitStatus = 0;   // exit()'s status, 0..255
  int signal = 0;       // the signal that ended it
  int rawStatus = 0;    // as waitpid gave it
};

// Waits for the child `pid` of this process to end, through interruptions.
ChildEnd WaitForChild(int pid);

}  // namespace qv::platform
