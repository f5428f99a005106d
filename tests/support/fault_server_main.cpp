// qv_fault_server ROUTES HITS REQUESTS: the process behind FaultServer.
// Serves the routes of the file ROUTES on 127.0.0.1 at a free port, which it
// writes to standard output as one line once it listens; appends the path of
// every request to HITS when it arrives, and a line of what was asked and
// sent to REQUESTS once it has been answered. Runs until it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tests/support/fault_routes.h"

namespace {

using qv::testsupport::FaultRoute;
using qv::testsupport::FaultSteps;

std::map<std::string, FaultSteps> gRoutes;  // read once before serving starts
std::string gHitsFile;
std::string gRequestsFile;
// Requests seen per route path, which picks each request's step.
std::mutex gCountMutex;
std::map<std::string, size_t> gCounts;

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 403:
      return "Forbidden";
    case 206:
      return "Partial Content";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 503:
      return "Service Unavailable";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::string Head(int status, size_t length, const std::string& location,
                 const std::string& extra = "") {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  head += "Content-Type: application/octet-stream\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (!location.empty()) head += "Location: " + location + "\r\n";
  head += extra;
  head += "Connection: close\r\n\r\n";
  return head;
}

// False when the peer is gone.
bool SendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void RecordHit(const std::string& path) {
  int fd = open(gHitsFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = path + "\n";
  (void)!write(fd, line.data(), line.size());  // one write: lines never interleave
  close(fd);
}

void RecordRequest(const std::string& path, const std::string& range, const std::string& ifRange,
                   int status, size_t bodyBytes) {
  int fd = open(gRequestsFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = path + "\t" + range + "\t" + ifRange + "\t" + std::to_string(status) + "\t" +
                     std::to_string(bodyBytes) + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

// The value of header `name` (lower case, with its colon) in `request`, or
// empty.
std::string Header(const std::string& request, const std::string& name) {
  std::string lower = request;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("\r\n" + name);
  if (at == std::string::npos) return "";
  at += 2 + name.size();
  size_t end = request.find("\r\n", at);
  std::string value = request.substr(at, end - at);
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

// Sends body[from, to); false when the peer is gone. Counts what was sent.
bool SendBody(int fd, const FaultRoute& route, size_t from, size_t to, size_t& sent) {
  size_t piece = route.pieceSize ? route.pieceSize : to - from;
  bool alive = true;
  for (size_t offset = from; alive && offset < to; offset += piece) {
    if (offset > from) std::this_thread::sleep_for(std::chrono::milliseconds(route.pauseMs));
    size_t n = std::min(piece, to - offset);
    alive = SendAll(fd, route.body.data() + offset, n);
    if (alive) sent += n;
  }
  return alive;
}

void Handle(int fd) {
  // The request: read up to the blank line that ends its headers.
  std::string request;
  char chunk[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd ready = {fd, POLLIN, 0};
    ssize_t n = poll(&ready, 1, 5000) > 0 ? recv(fd, chunk, sizeof chunk, 0) : -1;
    if (n <= 0) {
      close(fd);
      return;
    }
    request.append(chunk, static_cast<size_t>(n));
  }
  std::string path;
  size_t start = request.find(' ');
  if (start != std::string::npos) {
    size_t end = request.find(' ', start + 1);
    path = request.substr(start + 1, end == std::string::npos ? end : end - start - 1);
  }
  RecordHit(path);
  FaultRoute route;
  auto it = gRoutes.find(path);
  // A query string (a cache breaker, say) does not change the route, unless
  // a route names the path with its query.
  if (it == gRoutes.end()) it = gRoutes.find(path.substr(0, path.find('?')));
  if (it != gRoutes.end() && !it->second.empty()) {
    size_t n;
    {
      std::lock_guard lock(gCountMutex);
      n = gCounts[it->first]++;
    }
    route = it->second[std::min(n, it->second.size() - 1)];
  } else {
    route.kind = FaultRoute::kStatus;
    route.status = 404;
    route.body = "<html><body><h1>404 Not Found</h1></body></html>\n";
  }

  // The part of the body this answer carries: all of it, or from the start
  // of a range the route honours.
  std::string range = Header(request, "range:");
  std::string ifRange = Header(request, "if-range:");
  if (route.kind == FaultRoute::kRaw) {
    SendAll(fd, route.body.data(), route.body.size());
    // The status is the number after "HTTP/1.1 "; the bytes are all sent.
    RecordRequest(path, range, ifRange,
                  atoi(route.body.c_str() + std::min<size_t>(9, route.body.size())),
                  route.body.size());
    shutdown(fd, SHUT_WR);
    close(fd);
    return;
  }
  size_t from = 0;
  std::string extra;
  int status = route.status;
  size_t length = route.body.size();
  if (!route.etag.empty()) extra += "ETag: " + route.etag + "\r\n";
  extra += route.headers;
  if (route.kind != FaultRoute::kStatus && route.ranges) {
    extra += "Accept-Ranges: bytes\r\n";
    bool sameFile = ifRange.empty() || ifRange == route.etag;
    if (range.rfind("bytes=", 0) == 0 && range.back() == '-' && sameFile) {
      from = strtoull(range.c_str() + 6, nullptr, 10);
      if (from >= length) {
        std::string head =
            Head(416, 0, "", "Content-Range: bytes */" + std::to_string(length) + "\r\n");
        SendAll(fd, head.data(), head.size());
        RecordRequest(path, range, ifRange, 416, 0);
        close(fd);
        return;
      }
      status = 206;
      extra += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(length - 1) +
               "/" + std::to_string(length) + "\r\n";
    }
  }

  std::string head = Head(status, length - from, route.location, extra);
  bool alive = SendAll(fd, head.data(), head.size());
  size_t sent = 0;
  size_t cut = std::max(from, std::min(route.cut, length));
  switch (route.kind) {
    case FaultRoute::kServe:
    case FaultRoute::kStatus:
      if (alive) SendBody(fd, route, from, length, sent);
      break;
    case FaultRoute::kReset: {
      if (alive) SendBody(fd, route, from, cut, sent);
      // A reset drops what the peer has not acknowledged yet: wait until
      // it has the bytes before the cut, so the cut lies where it is said.
      for (int wait = 0; wait < 200; ++wait) {
        int unacknowledged = 0;
        if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      RecordRequest(path, range, ifRange, status, sent);
      // Linger 0: close sends a reset instead of an orderly end.
      linger reset = {1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(fd);
      return;
    }
    case FaultRoute::kStall: {
      if (alive) alive = SendBody(fd, route, from, cut, sent);
      // The request counts as answered here: the client has all it gets.
      RecordRequest(path, range, ifRange, status, sent);
      // Silent until the client gives up.
      while (alive) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0 && errno != EINTR) break;
        if (ready.revents && recv(fd, chunk, sizeof chunk, 0) <= 0) break;
      }
      shutdown(fd, SHUT_WR);
      close(fd);
      return;
    }
  }
  RecordRequest(path, range, ifRange, status, sent);
  shutdown(fd, SHUT_WR);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || !qv::testsupport::ReadRoutes(argv[1], gRoutes)) {
    fprintf(stderr, "usage: qv_fault_server ROUTES HITS REQUESTS\n");
    return 2;
  }
  gHitsFile = argv[2];
  gRequestsFile = argv[3];
  signal(SIGPIPE, SIG_IGN);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    perror("qv_fault_server");
    return 1;
  }
  printf("%d\n", ntohs(address.sin_port));
  fflush(stdout);
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    std::thread(Handle, fd).detach();
  }
}
