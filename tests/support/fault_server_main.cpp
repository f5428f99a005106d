// qv_fault_server ROUTES HITS: the process behind FaultServer. Serves the
// routes of the file ROUTES on 127.0.0.1 at a free port, which it writes to
// standard output as one line once it listens; appends the path of every
// request to HITS. Runs until it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/support/fault_routes.h"

namespace {

using qv::testsupport::FaultRoute;

std::map<std::string, FaultRoute> gRoutes;  // read once before serving starts
std::string gHitsFile;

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
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::string Head(int status, size_t length, const std::string& location) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  head += "Content-Type: application/octet-stream\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (!location.empty()) head += "Location: " + location + "\r\n";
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
  if (it != gRoutes.end()) {
    route = it->second;
  } else {
    route.kind = FaultRoute::kStatus;
    route.status = 404;
    route.body = "<html><body><h1>404 Not Found</h1></body></html>\n";
  }

  std::string head = Head(route.status, route.body.size(), route.location);
  bool alive = SendAll(fd, head.data(), head.size());
  const char* body = route.body.data();
  switch (route.kind) {
    case FaultRoute::kServe:
    case FaultRoute::kStatus: {
      size_t piece = route.pieceSize ? route.pieceSize : route.body.size();
      for (size_t offset = 0; alive && offset < route.body.size(); offset += piece) {
        if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(route.pauseMs));
        alive = SendAll(fd, body + offset, std::min(piece, route.body.size() - offset));
      }
      break;
    }
    case FaultRoute::kReset: {
      if (alive) SendAll(fd, body, std::min(route.cut, route.body.size()));
      // Linger 0: close sends a reset instead of an orderly end.
      linger reset = {1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(fd);
      return;
    }
    case FaultRoute::kStall: {
      if (alive) alive = SendAll(fd, body, std::min(route.cut, route.body.size()));
      // Silent until the client gives up.
      while (alive) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0 && errno != EINTR) break;
        if (ready.revents && recv(fd, chunk, sizeof chunk, 0) <= 0) break;
      }
      break;
    }
  }
  shutdown(fd, SHUT_WR);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !qv::testsupport::ReadRoutes(argv[1], gRoutes)) {
    fprintf(stderr, "usage: qv_fault_server ROUTES HITS\n");
    return 2;
  }
  gHitsFile = argv[2];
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
