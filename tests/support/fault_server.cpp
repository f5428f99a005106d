/*
 * Turns a test's routes into a running HTTP server process and reads back what that process
 * logged. Routes gather in a map until Start writes them to a file, launches the program on it and
 * learns the port from its standard output, so a route added later takes effect only at the next
 * Start. The program logs a line when a request arrives and another once it is answered, and the
 * query methods read those logs afresh at each call.
 */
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

// One step answers every request, and a second call for the same path replaces the first. A
// 10-byte body with pieceSize 4 goes out as 4, 4 and 2 bytes with two pauses; with pieceSize 0 it
// is one piece, so pause has no effect.
void FaultServer::Serve(const std::string& path, std::string body, size_t pieceSize,
                        std::chrono::milliseconds pause) {
  FaultRoute route;
  route.body = std::move(body);
  route.pieceSize = pieceSize;
  route.pauseMs = static_cast<long>(pause.count());
  routes_[path] = {std::move(route)};
}

void FaultServer::Redirect(const std::string& path, const std::string& location, std::string body,
                           int status) {
  FaultRoute route;
  route.kind = FaultRoute::kStatus;
  route.status = status;
  route.location = location;
  route.body = std::move(body);
  routes_[path] = {std::move(route)};
}

void FaultServer::Fail(const std::string& path, int status, std::string body) {
  FaultRoute route;
  route.kind = FaultRoute::kStatus;
  route.status = status;
  route.body = std::move(body);
  routes_[path] = {std::move(route)};
}

void FaultServer::ResetAfter(const std::string& path, std::string body, size_t cut) {
  FaultRoute route;
  route.kind = FaultRoute::kReset;
  route.body = std::move(body);
  route.cut = cut;
  routes_[path] = {std::move(route)};
}

void FaultServer::StallAfter(const std::string& path, std::string body, size_t cut) {
  FaultRoute route;
  route.kind = FaultRoute::kStall;
  route.body = std::move(body);
  route.cut = cut;
  routes_[path] = {std::move(route)};
}

// An empty list puts no record in the routes file, so the path is then unknown to the server.
void FaultServer::Steps(const std::string& path, FaultSteps steps) {
  routes_[path] = std::move(steps);
}

namespace {

FaultRoute Step(int kind, std::string body, size_t cut, std::string etag, bool ranges) {
  FaultRoute route;
  route.kind = kind;
  route.body = std::move(body);
  route.cut = cut;
  route.etag = std::move(etag);
  route.ranges = ranges;
  return route;
}

}  // namespace

FaultRoute FaultServer::Whole(std::string body, std::string etag, bool ranges) {
  return Step(FaultRoute::kServe, std::move(body), 0, std::move(etag), ranges);
}

FaultRoute FaultServer::CutAt(std::string body, size_t cut, std::string etag, bool ranges) {
  return Step(FaultRoute::kReset, std::move(body), cut, std::move(etag), ranges);
}

FaultRoute FaultServer::StallAt(std::string body, size_t cut, std::string etag, bool ranges) {
  return Step(FaultRoute::kStall, std::move(body), cut, std::move(etag), ranges);
}

FaultRoute FaultServer::Status(int status, const std::string& retryAfter) {
  FaultRoute route;
  route.kind = FaultRoute::kStatus;
  route.status = status;
  if (!retryAfter.empty()) route.headers = "Retry-After: " + retryAfter + "\r\n";
  route.body = "<html>status " + std::to_string(status) + "</html>\n";
  return route;
}

FaultRoute FaultServer::Raw(std::string answer) {
  FaultRoute route;
  route.kind = FaultRoute::kRaw;
  route.body = std::move(answer);
  return route;
}

std::vector<FaultServer::Request> FaultServer::Requests(const std::string& path) const {
  // One line per request: path, range, if-range, status and body bytes,
  // separated by tabs. A request is written down once it has been answered,
  // which may be a moment after the client has what it needs.
  std::vector<Request> requests;
  // After 100 rounds of 20 ms, about 2 s, whatever is recorded is returned. Hits is read again
  // each round, so a request that arrives meanwhile is waited for too.
  for (int wait = 0; wait < 100; ++wait) {
    requests = RecordedRequests(path);
    if (static_cast<int>(requests.size()) >= Hits(path)) break;
    usleep(20000);
  }
  return requests;
}

std::vector<FaultServer::Request> FaultServer::RecordedRequests(const std::string& path) const {
  std::istringstream log(ReadFile(dir_ / "requests"));
  std::vector<Request> requests;
  for (std::string line; std::getline(log, line);) {
    std::vector<std::string> fields;
    size_t start = 0;
    // Empty fields are kept: "/a", "bytes=5-", no If-Range, 206 and 7 still make five, the last
    // taken after the loop because no tab follows it.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    if (fields.size() != 5 || fields[0] != path) continue;
    requests.push_back({fields[1], fields[2], atoi(fields[3].c_str()),
                        static_cast<size_t>(strtoull(fields[4].c_str(), nullptr, 10))});
  }
  return requests;
}

// A Raw answer counts with its status line and headers, since the server logs its whole length.
size_t FaultServer::BodyBytesSent(const std::string& path) const {
  size_t sent = 0;
  for (const Request& r : Requests(path)) sent += r.bodyBytes;
  return sent;
}

std::string FaultServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Paths are logged as requested, so "/a?x=1" does not count for "/a" even when it takes that
// route.
int FaultServer::Hits(const std::string& path) const {
  std::istringstream log(ReadFile(dir_ / "hits"));
  int hits = 0;
  for (std::string line; std::getline(log, line);) {
    if (line == path) ++hits;
  }
  return hits;
}

// The logs are not cleared, so after a restart the earlier run still counts, while the new process
// begins each path at its first step again.
bool FaultServer::Start() {
  Stop();
  std::string routesFile = dir_ / "routes";
  if (dir_.path().empty() || !WriteRoutes(routesFile, routes_)) return false;
  std::vector<std::string> args = {kProgram, routesFile, dir_ / "hits", dir_ / "requests"};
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
    // The copy on descriptor 1 stays open across execv, while both original pipe ends close there.
    dup2(report[1], 1);
    execv(kProgram, argv.data());
    _exit(127);
  }
  // If the parent kept this end open, a child that died early would give no end of file and the
  // loop below would wait its full 10 s.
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
  // A timeout or an early end leaves the line empty, which gives 0 and makes Start fail.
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
