#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "tests/common/temp_dir.h"

namespace qv::platform {
namespace {

// A shell's words, run by /bin/sh itself (the child never sees a shell of
// ours otherwise), with its standard output and errors read back.
ChildOptions Shell(const std::string& script) {
  ChildOptions options;
  options.args = {"/bin/sh", "-c", script};
  options.output = ChildStream::kPipe;
  options.errors = ChildStream::kPipe;
  return options;
}

struct Ran {
  std::string output;
  ChildEnd end;
};

Ran RunChild(const ChildOptions& options) {
  Child child = StartChild(options);
  EXPECT_TRUE(child.started()) << child.error();
  Ran ran;
  ran.output = child.ReadOutput();
  ran.end = WaitForChild(child.pid());
  return ran;
}

// What the child is given, one option at a time, seen from inside it.
TEST(ChildProcessTest, WhatTheChildGets) {
  testing::TempDir dir;
  const std::string blanks = dir / "a folder with blanks";
  ASSERT_EQ(mkdir(blanks.c_str(), 0755), 0);
  struct Case {
    const char* name;
    ChildOptions options;
    std::string output;
  };
  ChildOptions inFolder = Shell("pwd");
  inFolder.workingFolder = blanks;
  ChildOptions silenced = Shell("echo out; echo err >&2");
  silenced.errors = ChildStream::kNull;
  ChildOptions session = Shell("cut -d' ' -f6 /proc/self/stat; echo $$");
  session.ownSession = true;
  ChildOptions group = Shell("cut -d' ' -f5 /proc/self/stat; echo $$");
  group.ownProcessGroup = true;
  ChildOptions low = Shell("cut -d' ' -f19 /proc/self/stat");
  low.lowPriority = true;
  ChildOptions words;
  words.args = {"/bin/echo", "two words", "$HOME", ";", "*"};
  words.output = ChildStream::kPipe;
  Case cases[] = {
      {"arguments are passed as they are, without a shell", words, "two words $HOME ; *\n"},
      {"output and errors share the pipe", Shell("echo out; echo err >&2"), "out\nerr\n"},
      {"errors to /dev/null", silenced, "out\n"},
      {"working folder", inFolder, blanks + "\n"},
      {"low priority", low, "19\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran ran = RunChild(c.options);
    EXPECT_EQ(ran.output, c.output);
    EXPECT_TRUE(ran.end.exited);
    EXPECT_EQ(ran.end.exitStatus, 0);
  }
  // A session or a group of its own: the child leads it.
  for (const ChildOptions& options : {session, group}) {
    Ran ran = RunChild(options);
    size_t newline = ran.output.find('\n');
    ASSERT_NE(newline, std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.substr(0, newline) + "\n", ran.output.substr(newline + 1));
  }
  // Without them, this process's.
  EXPECT_EQ(RunChild(Shell("cut -d' ' -f5,6 /proc/self/stat")).output,
            std::to_string(getpgrp()) + " " + std::to_string(getsid(0)) + "\n");
}

TEST(ChildProcessTest, HowItEnds) {
  Ran exited = RunChild(Shell("exit 7"));
  EXPECT_TRUE(exited.end.exited);
  EXPECT_EQ(exited.end.exitStatus, 7);
  Ran killed = RunChild(Shell("kill -TERM $$"));
  EXPECT_FALSE(killed.end.exited);
  EXPECT_EQ(killed.end.signal, SIGTERM);
  // A child reaped elsewhere has no known end.
  Child child = StartChild(Shell("exit 0"));
  ASSERT_TRUE(child.started());
  int status = 0;
  ASSERT_EQ(waitpid(child.pid(), &status, 0), child.pid());
  EXPECT_EQ(WaitForChild(child.pid()).error, ECHILD);
}

TEST(ChildProcessTest, WhatIsNotStarted) {
  Child none = StartChild(ChildOptions{});
  EXPECT_FALSE(none.started());
  EXPECT_EQ(none.error(), ENOENT);
  ChildOptions missing;
  missing.args = {"/nonexistent/program"};
  Child notThere = StartChild(missing);
  EXPECT_FALSE(notThere.started());
  EXPECT_EQ(notThere.error(), ENOENT);
  // A name is not looked up in PATH.
  ChildOptions bare;
  bare.args = {"sh", "-c", "exit 0"};
  EXPECT_FALSE(StartChild(bare).started());
  ChildOptions noFolder = Shell("exit 0");
  noFolder.workingFolder = "/nonexistent/folder";
  EXPECT_FALSE(StartChild(noFolder).started());
}

// A descriptor marked close-on-exec reaches the child only when kept, under
// its own number.
TEST(ChildProcessTest, KeptDescriptors) {
  testing::TempDir dir;
  const std::string path = dir / "kept";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string script = "echo kept >&" + std::to_string(fd) + " && echo written";
  EXPECT_NE(RunChild(Shell(script)).output, "written\n");
  ChildOptions keeping = Shell(script);
  keeping.keepFds = {fd};
  EXPECT_EQ(RunChild(keeping).output, "written\n");
  close(fd);
  Ran read = RunChild(Shell("cat '" + path + "'"));
  EXPECT_EQ(read.output, "kept\n");
}

// A descriptor given under another number reaches the child there only,
// and this process's own stays as it was (open, close-on-exec).
TEST(ChildProcessTest, RenumberedDescriptors) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int as = 9;
  ASSERT_NE(fds[1], as);
  ChildOptions giving = Shell("echo handed >&" + std::to_string(as) + " && echo written");
  giving.renumberedFds = {{fds[1], as}};
  Ran ran = RunChild(giving);
  EXPECT_EQ(ran.output, "written\n");
  EXPECT_EQ(fcntl(fds[1], F_GETFD), FD_CLOEXEC);
  close(fds[1]);
  char got[16] = {};
  EXPECT_EQ(read(fds[0], got, sizeof got), 7);
  EXPECT_STREQ(got, "handed\n");
  close(fds[0]);
}

}  // namespace
}  // namespace qv::platform
