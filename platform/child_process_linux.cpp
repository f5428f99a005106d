#include "platform/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/background.h"

extern char** environ;

namespace qv::platform {

namespace {

// The spawn call's file actions and attributes, released with the object.
class SpawnSetup {
 public:
  SpawnSetup() {
    ready_ = posix_spawn_file_actions_init(&actions_) == 0;
    if (ready_) error_ = 0;
    if (ready_ && posix_spawnattr_init(&attributes_) != 0) {
      posix_spawn_file_actions_destroy(&actions_);
      ready_ = false;
    }
    initialized_ = ready_;
  }
  ~SpawnSetup() {
    if (!initialized_) return;
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Each step keeps the setup ready only when it and all before it worked.
  void Step(int result) {
    if (ready_ && result != 0) error_ = result;
    ready_ = ready_ && result == 0;
  }
  bool ready() const { return ready_; }
  int error() const { return error_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool initialized_ = false;
  bool ready_ = false;
  int error_ = ENOMEM;
};

void Route(SpawnSetup& setup, int fd, ChildStream stream, int pipeWrite) {
  if (stream == ChildStream::kPipe && pipeWrite >= 0) {
    setup.Step(posix_spawn_file_actions_adddup2(setup.actions(), pipeWrite, fd));
  } else if (stream != ChildStream::kInherit) {
    setup.Step(posix_spawn_file_actions_addopen(setup.actions(), fd, "/dev/null",
                                                fd == 0 ? O_RDONLY : O_WRONLY, 0));
  }
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), error_(other.error_), output_(other.output_), setUp_(other.setUp_) {
  other.output_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (output_ >= 0) close(output_);
    pid_ = other.pid_;
    error_ = other.error_;
    output_ = other.output_;
    setUp_ = other.setUp_;
    other.output_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (output_ >= 0) close(output_);
}

std::string Child::ReadOutput() {
  std::string text;
  if (output_ < 0) return text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

Child StartChild(const ChildOptions& options, bool* lowered) {
  if (lowered) *lowered = false;
  if (options.args.empty()) return Child(-1, ENOENT, -1);
  const bool piped = options.output == ChildStream::kPipe || options.errors == ChildStream::kPipe;
  int pipeFds[2] = {-1, -1};
  // Both ends are close-on-exec: the child gets the writing end only as its
  // standard stream, so the reader sees the end when the child ends.
  if (piped && pipe2(pipeFds, O_CLOEXEC) != 0) return Child(-1, errno, -1, false);

  SpawnSetup setup;
  Route(setup, 0, options.input == ChildStream::kPipe ? ChildStream::kNull : options.input, -1);
  Route(setup, 1, options.output, pipeFds[1]);
  Route(setup, 2, options.errors, pipeFds[1]);
  // A descriptor given to itself loses its close-on-exec mark in the child.
  for (int fd : options.keepFds) {
    setup.Step(posix_spawn_file_actions_adddup2(setup.actions(), fd, fd));
  }
  for (const auto& [fd, as] : options.renumberedFds) {
    setup.Step(posix_spawn_file_actions_adddup2(setup.actions(), fd, as));
  }
  if (!options.workingFolder.empty()) {
    setup.Step(
        posix_spawn_file_actions_addchdir_np(setup.actions(), options.workingFolder.c_str()));
  }
  short flags = 0;
  if (options.ownSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.ownProcessGroup) {
    setup.Step(posix_spawnattr_setpgroup(setup.attributes(), 0));
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  setup.Step(posix_spawnattr_setflags(setup.attributes(), flags));

  int pid = -1;
  int error = 0;
  if (!setup.ready()) {
    error = setup.error();
  } else {
    std::vector<char*> argv;
    argv.reserve(options.args.size() + 1);
    for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    auto spawn = [&] {
      pid_t child = 0;
      error =
          posix_spawn(&child, argv[0], setup.actions(), setup.attributes(), argv.data(), environ);
      if (error == 0) pid = child;
    };
    if (options.lowPriority) {
      RunAtBackgroundPriority(spawn, lowered);
    } else {
      spawn();
    }
  }
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  if (pid < 0) {
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    return Child(-1, error, -1, setup.ready());
  }
  return Child(pid, 0, pipeFds[0]);
}

ChildEnd WaitForChild(int pid) {
  ChildEnd end;
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    end.error = errno;
    return end;
  }
  end.rawStatus = status;
  end.exited = WIFEXITED(status);
  if (end.exited) end.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

}  // namespace qv::platform
