// The URL socket's folder checks, its naming and what it does with a socket
// left by another run.
#include "platform/url_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/run_loop.h"
#include "tests/common/temp_dir.h"

namespace qv::platform {
namespace {

// Each case puts one state at a fresh path (f0, f1 and so on). PrepareUrlSocketFolder runs first
// and may create the folder; CheckUrlSocketFolder must then reach the same verdict on what is
// there.
TEST(UrlSocketFolderTest, OnlyAPrivateFolderOfTheUserIsFit) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool fit;
  } cases[] = {
      {"missing: created 0700", [](const std::string&) {}, true},
      {"own 0700", [](const std::string& p) { mkdir(p.c_str(), 0700); }, true},
      {"own 0755",
       [](const std::string& p) {
         // The umask can clear bits from mkdir's mode but not from chmod's, so the second call
         // sets exactly the bits under test.
         mkdir(p.c_str(), 0700);
         chmod(p.c_str(), 0755);
       },
       false},
      {"own 0710",
       [](const std::string& p) {
         mkdir(p.c_str(), 0700);
         chmod(p.c_str(), 0710);
       },
       false},
      {"another user's 0700",
       [](const std::string& p) {
         mkdir(p.c_str(), 0700);
         // Giving a folder away needs root, so this case fails for an ordinary user. The ASSERT
         // leaves only the lambda, not the test.
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       false},
      {"a link to a fit folder",
       [&](const std::string& p) {
         // The target is itself a private folder, which leaves the link as the sole reason for
         // refusal.
         mkdir((dir / "real").c_str(), 0700);
         symlink((dir / "real").c_str(), p.c_str());
       },
       false},
      {"a file", [](const std::string& p) { std::ofstream(p) << "x"; }, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / ("f" + std::to_string(i++));
    c.make(path);
    std::string problem = PrepareUrlSocketFolder(path);
    EXPECT_EQ(problem.empty(), c.fit) << problem;
    EXPECT_EQ(CheckUrlSocketFolder(path).empty(), c.fit);
    if (c.fit) {
      struct stat st;
      // lstat looks at the path itself, so a link to a folder would not count as one.
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
  // The sender never creates the folder.
  EXPECT_FALSE(CheckUrlSocketFolder(dir / "never").empty());
  EXPECT_NE(access((dir / "never").c_str(), F_OK), 0);
}

// TakeUrlLines is checked on what it returns and on what it leaves in the buffer. Blank lines give
// no URL. An overlong line stops the taking: URLs before it are returned, while it and everything
// behind it stay.
TEST(UrlLinesTest, CompleteLinesAreTakenAndTheRestWaits) {
  // The limit counts the URL without its newline: a line of exactly kMaxUrlLine bytes is taken,
  // and one more "u" makes it too long, whether or not its newline has arrived.
  const std::string longest(kMaxUrlLine, 'u');
  struct Case {
    std::string pending;
    std::vector<std::string> urls;
    std::string left;
    bool tooLong;
  } cases[] = {
      {"", {}, "", false},
      {"qv://a\nqv://b\nqv://c", {"qv://a", "qv://b"}, "qv://c", false},
      {"\n\nqv://a\n\n", {"qv://a"}, "", false},
      {longest + "\n" + longest, {longest}, longest, false},
      {"qv://a\n" + longest + "u\nqv://b\n", {"qv://a"}, longest + "u\nqv://b\n", true},
      {"qv://a\n" + longest + "u", {"qv://a"}, longest + "u", true},
  };
  // The cases are not const because TakeUrlLines cuts the taken lines out of the pending text in
  // place.
  for (Case& c : cases) {
    UrlLines lines = TakeUrlLines(c.pending);
    EXPECT_EQ(lines.urls, c.urls);
    EXPECT_EQ(c.pending, c.left);
    EXPECT_EQ(lines.tooLong, c.tooLong);
  }
}

TEST(UrlSocketNameTest, KeyedByTheResolvedProgramPath) {
  testing::TempDir dir;
  std::ofstream(dir / "prog") << "x";
  symlink((dir / "prog").c_str(), (dir / "alias").c_str());
  std::string name = UrlSocketName(dir / "prog");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(name.rfind("prog-", 0), 0u) << name;
  // 26 characters in all, of which "prog-" takes the first 5.
  EXPECT_EQ(name.size(), 5 + 16 + 5u);
  EXPECT_EQ(UrlSocketName(dir / "alias"), name);
  EXPECT_EQ(UrlSocketName(dir.path() + "/./prog"), name);
  EXPECT_NE(UrlSocketName("/elsewhere/prog"), name);
  // A program name of 200 characters has to be shortened, as the whole name may have 62 at most.
  // The program need not exist to get a name.
  EXPECT_LE(UrlSocketName(dir / std::string(200, 'n')).size(), 40 + 1 + 16 + 5u);
  std::string folder = UrlSocketFolder();
  EXPECT_TRUE(folder == "/run/user/" + std::to_string(geteuid()) + "/quvelta-url" ||
              folder.ends_with("/.quvelta-url"))
      << folder;
}

// Leaves a socket file at the path, bound but not yet listening. The caller closes the descriptor,
// which does not remove the file; a failed bind gives -1.
int BoundSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and its last byte is never written, so the path stays terminated.
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

TEST(UrlListenerTest, LiveSocketIsLeftStaleOneReplaced) {
  InitMainThread();
  testing::TempDir dir;
  std::string folder = dir / "urls";
  ASSERT_EQ(PrepareUrlSocketFolder(folder), "");
  auto ignore = [](const std::string&) {};

  // Another run still answers: not ours to take.
  int live = BoundSocket(folder + "/live.sock");
  ASSERT_GE(live, 0);
  // With a backlog the kernel completes a connection without an accept call, so this socket counts
  // as live although nobody serves it.
  ASSERT_EQ(listen(live, 1), 0);
  EXPECT_EQ(ListenForUrls(folder, "live.sock", ignore), -1);
  close(live);

  // Something else than a socket is never removed.
  std::ofstream(folder + "/file.sock") << "x";
  EXPECT_EQ(ListenForUrls(folder, "file.sock", ignore), -1);
  EXPECT_EQ(access((folder + "/file.sock").c_str(), F_OK), 0);

  // Refused folders: a missing parent, another user's folder.
  EXPECT_EQ(ListenForUrls(dir / "missing/deeper", "x.sock", ignore), -1);
  std::string theirs = dir / "theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ListenForUrls(theirs, "x.sock", ignore), -1);
  EXPECT_NE(access((theirs + "/x.sock").c_str(), F_OK), 0);

  // A socket file without a listener is left over from an ended run.
  int stale = BoundSocket(folder + "/stale.sock");
  ASSERT_GE(stale, 0);
  // The file outlives its descriptor, and connecting to it is now refused, just as after a run
  // that ended without cleaning up.
  close(stale);
  ASSERT_EQ(ListenForUrls(folder, "stale.sock", ignore), 0);
  struct stat st;
  ASSERT_EQ(lstat((folder + "/stale.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The listener on stale.sock is still active here, so the refusal is not due to the folder or
  // the name.
  EXPECT_EQ(ListenForUrls(folder, "second.sock", ignore), -1);  // one per process
  StopListeningForUrls();
  EXPECT_NE(access((folder + "/stale.sock").c_str(), F_OK), 0);
}

// Listening happens in a forked child, so the parent can look at the folder once that process has
// really ended.
TEST(UrlListenerTest, SocketFileGoesWhenTheProcessExits) {
  InitMainThread();
  testing::TempDir dir;
  std::string folder = dir / "urls";
  pid_t pid = fork();
  if (pid == 0) {
    bool listening = ListenForUrls(folder, "exit.sock", [](const std::string&) {}) == 0 &&
                     access((folder + "/exit.sock").c_str(), F_OK) == 0;
    // exit runs the handlers registered for process end, which _exit would skip. Status 3 tells a
    // failed start of listening from a crash.
    exit(listening ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(access((folder + "/exit.sock").c_str(), F_OK), 0);
}

// A socket path longer than a socket address holds (a home folder of 200
// bytes here) is still listened on and reached by a sender.
TEST(UrlListenerTest, FolderOfAnyLengthIsReached) {
  InitMainThread();
  testing::TempDir dir;
  std::string home = dir.path();
  while (home.size() < 200) home += "/deep folder";
  // The loop adds 12 bytes at a time and can overshoot to 211, so the path is cut back to exactly
  // 200.
  home.resize(200);
  std::filesystem::create_directories(home);
  std::string folder = home + "/.quvelta-url";
  std::string name = UrlSocketName("/Applications/" + std::string(80, 'N') + ".app/x");
  // Guards the premise: should the path fit a socket address, the test would prove nothing about
  // long ones.
  ASSERT_GT((folder + "/" + name).size(), sizeof(sockaddr_un{}.sun_path));
  std::string received;
  ASSERT_EQ(ListenForUrls(folder, name,
                          [&](const std::string& url) {
                            received = url;
                            // Ends RunMainLoop below; without a delivered URL the test would keep
                            // waiting there.
                            StopRunLoop();
                          }),
            0);
  struct stat st;
  ASSERT_EQ(lstat((folder + "/" + name).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  std::string sent = "not sent";
  // Sending needs a thread of its own, as this one is busy running the loop that receives the URL.
  std::thread sender([&] { sent = SendUrl(folder, name, "myapp://far/away"); });
  RunMainLoop();
  // Joining first makes it sound to read what the sender thread stored.
  sender.join();
  EXPECT_EQ(sent, "");
  EXPECT_EQ(received, "myapp://far/away");
  StopListeningForUrls();
  EXPECT_NE(access((folder + "/" + name).c_str(), F_OK), 0);
}

TEST(UrlSenderTest, RefusesWhatCannotBeOneLine) {
  testing::TempDir dir;
  std::string folder = dir / "urls";
  // The folder is made fit beforehand, so its state cannot be what makes the sends fail.
  ASSERT_EQ(PrepareUrlSocketFolder(folder), "");
  EXPECT_NE(SendUrl(folder, "x.sock", "a://b\nc://d"), "");
  EXPECT_NE(SendUrl(folder, "x.sock", std::string(kMaxUrlLine + 1, 'a')), "");
  EXPECT_NE(SendUrl(folder, "x.sock", "a://b"), "");  // nobody listens
}

}  // namespace
}  // namespace qv::platform
