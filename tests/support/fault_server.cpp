#include "tests/support/fault_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qv::testsupport {

namespace {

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

}  // namespace

FaultServer::FaultServer() {
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) stopPipe_[0] = stopPipe_[1] = -1;
}

FaultServer::~FaultServer() {
  Stop();
  for (int fd : stopPipe_) {
    if (fd >= 0) close(fd);
  }
}

void FaultServer::Serve(const std::string& path, std::string body, size_t pieceSize,
                        std::chrono::milliseconds pause) {
  Route route;
  route.body = std::move(body);
  route.pieceSize = pieceSize;
  route.pause = pause;
  routes_[path] = std::move(route);
}

void FaultServer::Redirect(const std::string& path, const std::string& location, std::string body,
                           int status) {
  Route route;
  route.kind = Kind::kStatus;
  route.status = status;
  route.location = location;
  route.body = std::move(body);
  routes_[path] = std::move(route);
}

void FaultServer::Fail(const std::string& path, int status, std::string body) {
  Route route;
  route.kind = Kind::kStatus;
  route.status = status;
  route.body = std::move(body);
  routes_[path] = std::move(route);
}

void FaultServer::ResetAfter(const std::string& path, std::string body, size_t cut) {
  Route route;
  route.kind = Kind::kReset;
  route.body = std::move(body);
  route.cut = cut;
  routes_[path] = std::move(route);
}

void FaultServer::StallAfter(const std::string& path, std::string body, size_t cut) {
  Route route;
  route.kind = Kind::kStall;
  route.body = std::move(body);
  route.cut = cut;
  routes_[path] = std::move(route);
}

std::string FaultServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int FaultServer::Hits(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

bool FaultServer::Start() {
  if (stopPipe_[0] < 0) return false;
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread(&FaultServer::AcceptLoop, this);
  return true;
}

void FaultServer::Stop() {
  if (!acceptor_.joinable()) return;
  char byte = 1;
  // Never read: the pipe stays readable and wakes every waiting thread.
  (void)!write(stopPipe_[1], &byte, 1);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
  close(listenFd_);
  listenFd_ = -1;
}

void FaultServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back(&FaultServer::Handle, this, fd);
  }
}

bool FaultServer::Pause(std::chrono::milliseconds duration) {
  pollfd stop = {stopPipe_[0], POLLIN, 0};
  return poll(&stop, 1, static_cast<int>(duration.count())) == 0;
}

bool FaultServer::SendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents) return false;
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void FaultServer::Handle(int fd) {
  // The request: read up to the blank line that ends its headers.
  std::string request;
  char chunk[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, 5000) <= 0 || fds[1].revents) {
      close(fd);
      return;
    }
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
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
  {
    std::lock_guard lock(mutex_);
    ++hits_[path];
  }
  auto it = routes_.find(path);
  // A query string (a cache breaker, say) does not change the route, unless
  // a route names the path with its query.
  if (it == routes_.end()) it = routes_.find(path.substr(0, path.find('?')));
  Route route;
  if (it != routes_.end()) {
    route = it->second;
  } else {
    route.kind = Kind::kStatus;
    route.status = 404;
    route.body = "<html><body><h1>404 Not Found</h1></body></html>\n";
  }

  std::string head = Head(route.status, route.body.size(), route.location);
  bool alive = SendAll(fd, head.data(), head.size());
  const char* body = route.body.data();
  switch (route.kind) {
    case Kind::kServe:
    case Kind::kStatus: {
      size_t piece = route.pieceSize ? route.pieceSize : route.body.size();
      for (size_t offset = 0; alive && offset < route.body.size(); offset += piece) {
        if (offset > 0 && !Pause(route.pause)) break;
        alive = SendAll(fd, body + offset, std::min(piece, route.body.size() - offset));
      }
      break;
    }
    case Kind::kReset: {
      if (alive) SendAll(fd, body, std::min(route.cut, route.body.size()));
      // Linger 0: close sends a reset instead of an orderly end.
      linger reset = {1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      break;
    }
    case Kind::kStall: {
      if (alive) alive = SendAll(fd, body, std::min(route.cut, route.body.size()));
      // Wait, silent, until the client gives up or the server stops.
      while (alive) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        if (fds[0].revents) {
          if (recv(fd, chunk, sizeof chunk, 0) <= 0) break;
        }
      }
      break;
    }
  }
  if (route.kind != Kind::kReset) shutdown(fd, SHUT_WR);
  close(fd);
}

}  // namespace qv::testsupport
