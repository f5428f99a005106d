/*
 * Builds a complete nginx configuration in the work folder, launches nginx on it as a child
 * process and reports whether it came to answer on its port. Start makes up to three attempts;
 * each one stops the previous child, takes a new port and writes the configuration again, so a URL
 * made earlier may no longer fit after another start. Paths go into the configuration through
 * ConfigWord, while the caller's own server lines go in as they are. The port helpers and the
 * certificate maker need no server object.
 */
#include "tests/support/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/helpers.h"
#include "tests/support/child_process.h"
#include "tests/support/test_dir.h"

namespace qv::testsupport {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before the return, so the number is not reserved for the caller.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// A path as one word of an nginx configuration: quoted, so that blanks in
// the checkout's path stay inside it.
std::string ConfigWord(const std::string& text) {
  std::string word = "\"";
  for (char c : text) {
    // A bare quote would end the word early, and a bare backslash would start an escape: a"b
    // becomes "a\"b".
    if (c == '"' || c == '\\' || c == '$') word += '\\';
    word += c;
  }
  return word + "\"";
}

// A completed TCP handshake is enough. Nothing is sent, so true says nothing about whether HTTP or
// TLS works on the port.
bool PortAnswers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// The key is left without a passphrase (-nodes), since nginx starts with nobody there to type one.
// The address is also given as subjectAltName, where clients look when they connect to an IP
// address. The tool's output is discarded, so a caller learns only that it failed.
bool MakeSelfSignedCertificate(const std::string& certPath, const std::string& keyPath) {
  std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      ShellQuote(keyPath) + " -out " + ShellQuote(certPath) + " >/dev/null 2>&1";
  return system(command.c_str()) == 0;
}

NginxServer::NginxServer(std::string root, std::string workDir, std::string tlsCert,
                         std::string tlsKey)
    : root_(std::move(root)),
      workDir_(std::move(workDir)),
      tlsCert_(std::move(tlsCert)),
      tlsKey_(std::move(tlsKey)) {}

NginxServer::~NginxServer() {
  Stop();
}

std::string NginxServer::Url(const std::string& path) const {
  return std::string(tlsCert_.empty() ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

bool NginxServer::Start() {
  // The free port may be taken by someone else before nginx binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Any failure leads to another attempt, not just a taken port; error_ then holds the reason of
    // the last one that failed.
    if (StartOnce()) return true;
  }
  return false;
}

bool NginxServer::StartOnce() {
  // A child from an earlier start must be gone before its port number and its files in the work
  // folder are replaced.
  Stop();
  port_ = FreeLoopbackPort();
  if (port_ == 0) {
    error_ = "no free port";
    return false;
  }
  std::string temp = workDir_ + "/nginx-temp";
  // The result is not checked because the folder already exists on a second attempt or a restart.
  mkdir(temp.c_str(), 0700);
  std::string config;
  // With "daemon off" nginx stays in the foreground, so the process started below is the master
  // itself and not a launcher that exits at once.
  config += "daemon off;\nmaster_process on;\nworker_processes 1;\n";
  // As root, nginx would run its worker as "nobody", which cannot enter the
  // test's private folders: keep it the test's own user.
  if (geteuid() == 0) {
    if (passwd* user = getpwuid(geteuid())) config += "user " + std::string(user->pw_name) + ";\n";
  }
  config += "pid " + ConfigWord(workDir_ + "/nginx.pid") + ";\n";
  config += "lock_file " + ConfigWord(workDir_ + "/nginx.lock") + ";\n";
  config += "error_log " + ConfigWord(workDir_ + "/nginx-error.log") + " warn;\n";
  config += "events { worker_connections 64; }\n";
  config += "http {\n";
  config += "  access_log " + ConfigWord(workDir_ + "/nginx-access.log") + ";\n";
  // nginx has a built-in location for each of these folders, which the test's user may be unable
  // to write to.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    config += "  " + std::string(kind) + "_temp_path " + ConfigWord(temp + "/" + kind) + ";\n";
  }
  config += "  default_type application/octet-stream;\n";
  config += "  sendfile on;\n";
  config += "  server {\n";
  config +=
      "    listen 127.0.0.1:" + std::to_string(port_) + (tlsCert_.empty() ? "" : " ssl") + ";\n";
  config += "    server_name 127.0.0.1;\n";
  config += "    root " + ConfigWord(root_) + ";\n";
  if (!tlsCert_.empty()) {
    config += "    ssl_certificate " + ConfigWord(tlsCert_) + ";\n";
    config += "    ssl_certificate_key " + ConfigWord(tlsKey_) + ";\n";
  }
  // Inserted last in the server block and without any quoting, so these lines must be complete
  // nginx directives or blocks.
  config += serverLines_;
  config += "  }\n}\n";
  std::string configPath = workDir_ + "/nginx.conf";
  if (!WriteFile(configPath, config)) {
    error_ = "cannot write " + configPath;
    return false;
  }
  std::string errorLog = workDir_ + "/nginx-error.log";
  // The -e option names the log nginx uses before it has read its configuration, so that even a
  // syntax error lands in the file quoted in the messages below.
  switch (StartServerChild({kNginx, "-p", workDir_ + "/", "-e", errorLog, "-c", configPath}, port_,
                           pid_)) {
    case ServerStart::kAnswering:
      return true;
    case ServerStart::kForkFailed:
      error_ = "fork failed";
      return false;
    case ServerStart::kEndedAtStart:
      // nginx appends to its log, so after a retry this text can also hold lines of earlier
      // attempts.
      error_ = "nginx ended at start: " + ReadFile(errorLog);
      return false;
    case ServerStart::kSilent:
      error_ = "nginx did not answer: " + ReadFile(errorLog);
      return false;
  }
  return false;
}

void NginxServer::Stop() {
  TerminateChild(pid_);
}

}  // namespace qv::testsupport
