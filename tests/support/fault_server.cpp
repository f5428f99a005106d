#include "tests/support/fault_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "tests/support/child_process.h"

namespace qv::testsupport {

namespace {

constexpr const char* kProgram = QV_FAULT_SERVER_PROGRAM;

}  // namespace

FaultServer::~FaultServer() {
  Stop();
}

void FaultServer::Serve(const std::string& path, std::string body, size_t pieceSize,
                        std::chrono::milliseconds pause) {
  FaultRoute route;
  route.body = std::move(body);
  route.pieceSize = pieceSize;
  route.pauseMs = static_cast<long>(pause.count());
  routes_[path] = std::move(route);
}

void FaultServer::Redirect(const std::string& path, const std::string& location, std::string body,
                           int status) {
  FaultRoute route;
  route.kind = FaultRoute::kStatus;
  route.status = status;
  route.location = location;
  route.body = std::move(body);
  routes_[path] = std::move(route);
}

void FaultServer::Fail(const std::string& path, int status, std::string body) {
  FaultRoute route;
  route.kind = FaultRoute::kStatus;
  route.status = status;
  route.body = std::move(body);
  routes_[path] = std::move(route);
}

void FaultServer::ResetAfter(const std::string& path, std::string body, size_t cut) {
  FaultRoute route;
  route.kind = FaultRoute::kReset;
  route.body = std::move(body);
  route.cut = cut;
  routes_[path] = std::move(route);
}

void FaultServer::StallAfter(const std::string& path, std::string body, size_t cut) {
  FaultRoute route;
  route.kind = FaultRoute::kStall;
  route.body = std::move(body);
  route.cut = cut;
  routes_[path] = std::move(route);
}

std::string FaultServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int FaultServer::Hits(const std::string& path) const {
  std::istringstream log(ReadFile(dir_ / "hits"));
  int hits = 0;
  for (std::string line; std::getline(log, line);) {
    if (line == path) ++hits;
  }
  return hits;
}

bool FaultServer::Start() {
  Stop();
  std::string routesFile = dir_ / "routes";
  if (dir_.path().empty() || !WriteRoutes(routesFile, routes_)) return false;
  std::vector<std::string> args = {kProgram, routesFile, dir_ / "hits"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (pid == 0) {
    // The server ends with the test, even when the test dies.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(report[1], 1);
    execv(kProgram, argv.data());
    _exit(127);
  }
  close(report[1]);
  pid_ = pid;
  // The server writes its port as one line once it listens.
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd ready = {report[0], POLLIN, 0};
    if (poll(&ready, 1, 10000) <= 0) break;
    char chunk[32];
    ssize_t n = read(report[0], chunk, sizeof chunk);
    if (n <= 0) break;
    line.append(chunk, static_cast<size_t>(n));
  }
  close(report[0]);
  port_ = atoi(line.c_str());
  if (port_ <= 0) {
    Stop();
    return false;
  }
  return true;
}

void FaultServer::Stop() {
  TerminateChild(pid_);
}

}  // namespace qv::testsupport
