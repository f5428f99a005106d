// URL-open requests end to end: a sender (the urlsend tool or a raw peer)
// writes to the running program's socket, the main thread stores the URL,
// the worker asks for the latest.
#include "ui/url_handler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "../common/temp_dir.h"
#include "common/helpers.h"
#include "on_worker.h"
#include "platform/url_socket.h"
#include "stderr_log.h"

namespace qv {
namespace {

using testing::OnWorker;

// Waits up to 5 seconds for the latest request to become `url`.
bool WaitForLatest(const std::string& url) {
  for (int i = 0; i < 500; ++i) {
    if (LatestURLRequest() == url) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class URLHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    folder_ = *dir_ / "urls";
    log_ = new testing::StderrLog(*dir_ / "stderr.log");
    platform::InitMainThread();
    RegisterURLHandler(folder_);
  }
  static void TearDownTestSuite() {
    platform::StopListeningForUrls();
    delete log_;
    delete dir_;
  }

  static std::string SocketPath() {
    return folder_ + "/" + platform::UrlSocketName(platform::CurrentProgramPath());
  }
  static std::string Send(const std::string& url) {
    return platform::SendUrl(folder_, platform::UrlSocketName(platform::CurrentProgramPath()), url);
  }

  static testing::TempDir* dir_;
  static std::string folder_;
  static testing::StderrLog* log_;
};

testing::TempDir* URLHandlerTest::dir_;
std::string URLHandlerTest::folder_;
testing::StderrLog* URLHandlerTest::log_;

// Gtest runs these in order; the first sees no request yet.
TEST_F(URLHandlerTest, NoRequestIsNull) {
  OnWorker([] { EXPECT_EQ(LatestURLRequest(), std::nullopt); });
  EXPECT_NE(log_->Text().find("[Quvelta] [URL] Latest request is NULL"), std::string::npos);
  EXPECT_NE(log_->Text().find("[Wrapper] Registering shared apple event manager handler"),
            std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(URLHandlerTest, LatestOfTwoWinsAndReadingKeepsIt) {
  OnWorker([] {
    ASSERT_EQ(Send("myapp://first"), "");
    ASSERT_TRUE(WaitForLatest("myapp://first"));
    ASSERT_EQ(Send("myapp://second?x=1"), "");
    ASSERT_TRUE(WaitForLatest("myapp://second?x=1"));
    EXPECT_EQ(LatestURLRequest(), "myapp://second?x=1");
  });
  std::string text = log_->Text();
  EXPECT_NE(text.find("[Quvelta] [URL] Request received to open URL myapp://first"),
            std::string::npos);
  // The application gets the whole URL; the log never shows its query.
  EXPECT_NE(text.find("[Quvelta] [URL] Converted URL to 'myapp://second?<query not logged>'"),
            std::string::npos);
  EXPECT_NE(text.find("[Quvelta] [URL] Latest request is 'myapp://second?<query not logged>'"),
            std::string::npos);
  EXPECT_EQ(text.find("x=1"), std::string::npos) << text;
}

// What a URL's log line keeps: scheme, host and path; the query, the
// fragment and user information are named, never written.
TEST(UrlForLog, LeavesOutWhatCarriesSecrets) {
  const std::pair<const char*, const char*> cases[] = {
      {"myapp://oauth/callback?code=SECRET-CODE-42", "myapp://oauth/callback?<query not logged>"},
      {"myapp://open/doc", "myapp://open/doc"},
      {"myapp://x#token=abc?y=1", "myapp://x#<fragment not logged>"},
      {"myapp://x?a=1#frag", "myapp://x?<query not logged>#<fragment not logged>"},
      {"https://user:hunter2@example.org/p?q",
       "https://<user info not logged>@example.org/p?<query not logged>"},
      {"https://example.org/a@b", "https://example.org/a@b"},
      {"mailto:someone@example.org", "mailto:someone@example.org"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(UrlForLog(url), shown) << url;
}

TEST_F(URLHandlerTest, NonAsciiComesBackAsTheSameBytes) {
  const std::string url = "myapp://caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac?q=\xf0\x9f\x98\x80";
  OnWorker([&] {
    ASSERT_EQ(Send(url), "");
    EXPECT_TRUE(WaitForLatest(url));
  });
}

TEST_F(URLHandlerTest, TheSenderToolDeliversAndChecksTheFolder) {
  std::string tool = std::string(getenv("QV_BUILD_DIR")) + "/tools/urlsend/urlsend";
  std::string program = ShellQuote(platform::CurrentProgramPath());
  OnWorker([&] {
    std::string ok = ShellQuote(tool) + " --folder " + ShellQuote(folder_) + " " + program +
                     " 'myapp://from-tool/a b'";
    EXPECT_EQ(system(ok.c_str()), 0);
    EXPECT_TRUE(WaitForLatest("myapp://from-tool/a b"));
    // A folder open to others is not trusted by the sender either.
    std::string open = *dir_ / "open";
    mkdir(open.c_str(), 0777);
    chmod(open.c_str(), 0777);
    std::string bad = ShellQuote(tool) + " --folder " + ShellQuote(open) + " " + program +
                      " myapp://x 2>/dev/null";
    EXPECT_NE(system(bad.c_str()), 0);
    // Another program's socket does not exist.
    std::string other =
        ShellQuote(tool) + " --folder " + ShellQuote(folder_) + " /bin/true myapp://y 2>/dev/null";
    EXPECT_NE(system(other.c_str()), 0);
  });
  EXPECT_EQ(LatestURLRequest(), "myapp://from-tool/a b");
}

// Writes `data` over a raw connection to the socket at `path`.
void RawSend(const std::string& path, const std::string& data) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

TEST_F(URLHandlerTest, LinesOnOneConnectionAndOverLongLines) {
  OnWorker([] {
    // Lines in order; empty lines and an unended last line are no URLs.
    RawSend(SocketPath(), "myapp://one\n\nmyapp://two\nmyapp://cut");
    ASSERT_TRUE(WaitForLatest("myapp://two"));
    std::string longest = "myapp://" + std::string(platform::kMaxUrlLine - 8, 'a');
    RawSend(SocketPath(), longest + "\n");
    ASSERT_TRUE(WaitForLatest(longest));
    // One byte more ends the connection: neither it nor what follows is kept.
    RawSend(SocketPath(), longest + "a\nmyapp://after\n");
    EXPECT_TRUE(log_->WaitFor("Refused a request longer than 65536 bytes"));
    RawSend(SocketPath(), "myapp://marker\n");
    ASSERT_TRUE(WaitForLatest("myapp://marker"));
  });
  EXPECT_EQ(log_->Text().find("myapp://after"), std::string::npos);
  EXPECT_EQ(log_->Text().find("myapp://cut"), std::string::npos);
}

TEST_F(URLHandlerTest, PeerOfAnotherUserIsRefused) {
  // Open the way in, so that only the peer check stands between the other
  // user and the handler.
  ASSERT_EQ(chmod(dir_->path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(folder_.c_str(), 0711), 0);
  ASSERT_EQ(chmod(SocketPath().c_str(), 0666), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, SocketPath().c_str(), sizeof addr.sun_path - 1);
  const char line[] = "evil://stolen\n";
  OnWorker([&] {
    pid_t pid = fork();
    if (pid == 0) {
      // Only system calls here: the parent has other threads.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
      // The refusal may come first; the write then fails, which is fine.
      ssize_t ignored = send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
      (void)ignored;
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(log_->WaitFor("Refused a connection from user id 65534"));
    // A request after it still gets through, and the other's never did.
    chmod(folder_.c_str(), 0700);
    ASSERT_EQ(Send("myapp://own"), "");
    EXPECT_TRUE(WaitForLatest("myapp://own"));
  });
  EXPECT_EQ(log_->Text().find("evil://stolen"), std::string::npos);
}

}  // namespace
}  // namespace qv
