/*
 * Runs tinyproxy as a child process on a free loopback port and later reads from its log what
 * clients asked of it. Each start attempt stops the previous child, takes a new port, writes the
 * configuration and launches the program. Requests depends on that configuration: the log's path
 * and level set there must keep matching what it parses.
 */
#include "tests/support/tinyproxy_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_dir.h"

namespace qv::testsupport {

namespace {

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

// A path as one word of the configuration.
std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

}  // namespace

TinyproxyServer::TinyproxyServer(std::string workDir) : workDir_(std::move(workDir)) {}

TinyproxyServer::~TinyproxyServer() {
  Stop();
}

std::string TinyproxyServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string TinyproxyServer::Requests() const {
  // Log lines such as: CONNECT   Dec 21 15:12:24.932 [11386]: Request (file
  // descriptor 6): GET http://127.0.0.1:8080/x HTTP/1.1
  std::istringstream log(ReadFile(workDir_ + "/tinyproxy.log"));
  std::string requests;
  const std::string marker = "): ";
  for (std::string line; std::getline(log, line);) {
    size_t at = line.find("Request (file descriptor ");
    if (at == std::string::npos) continue;
    // The search begins at the request text, so an earlier "): " in the line cannot match. In the
    // sample above the marker follows the 6, and the part from GET to HTTP/1.1 is kept.
    size_t text = line.find(marker, at);
    if (text != std::string::npos) requests += line.substr(text + marker.size()) + "\n";
  }
  return requests;
}

bool TinyproxyServer::Start() {
  // The free port may be taken by someone else before tinyproxy binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A failure of any kind is tried again, each time with a newly picked port.
    if (StartOnce()) return true;
  }
  return false;
}

bool TinyproxyServer::StartOnce() {
  // A proxy left from an earlier start has to end before port_ and the configuration change under
  // it.
  Stop();
  port_ = FreeLoopbackPort();
  if (port_ == 0) {
    error_ = "no free port";
    return false;
  }
  // No ConnectPort line: CONNECT may reach any port, the test servers' too.
  std::string config = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\n";
  // The Info level includes the CONNECT entries that Requests looks for; a stricter level could
  // leave it with nothing to find.
  config += "Timeout 60\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Info\n";
  config += "LogFile " + Quoted(workDir_ + "/tinyproxy.log") + "\n";
  config += "PidFile " + Quoted(workDir_ + "/tinyproxy.pid") + "\n";
  std::string configPath = workDir_ + "/tinyproxy.conf";
  if (!WriteFile(configPath, config)) {
    error_ = "cannot write " + configPath;
    return false;
  }
  // With -d tinyproxy stays in the foreground, so the child that Stop ends is the proxy itself.
  switch (StartServerChild({kTinyproxy, "-d", "-c", configPath}, port_, pid_)) {
    case ServerStart::kAnswering:
      return true;
    case ServerStart::kForkFailed:
      error_ = "fork failed";
      return false;
    case ServerStart::kEndedAtStart:
      error_ = "tinyproxy ended at start: " + ReadFile(workDir_ + "/tinyproxy.log");
      return false;
    case ServerStart::kSilent:
      error_ = "tinyproxy did not answer";
      return false;
  }
  return false;
}

void TinyproxyServer::Stop() {
  TerminateChild(pid_);
}

}  // namespace qv::testsupport
