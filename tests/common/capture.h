// Runs a piece of code in a forked child and returns what it wrote to
// standard output and standard error, so that each case starts with the
// process-wide log state of a fresh program.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace qv::testing {

struct Captured {
  std::string out;
  std::string err;
  int status = -1;
};

inline std::string ReadAll(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  return text;
}

inline Captured CaptureInChild(const std::function<void()>& body) {
  fflush(stdout);
  fflush(stderr);
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    body();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
  }
  Captured c;
  int status = 0;
  waitpid(pid, &status, 0);
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  lseek(fileno(out), 0, SEEK_SET);
  lseek(fileno(err), 0, SEEK_SET);
  c.out = ReadAll(fileno(out));
  c.err = ReadAll(fileno(err));
  fclose(out);
  fclose(err);
  return c;
}

}  // namespace qv::testing
