// A small HTTP/1.1 server of the tests on 127.0.0.1 for the faults a real
// server shows only now and then: a connection reset in the middle of the
// body, a transfer that stalls, redirects, a missing file, a body that
// trickles in. Every path without a route answers 404 with a small page.
// One thread accepts, one thread serves each connection (one request, then
// "Connection: close"); Stop (or the destructor) ends them all and waits.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::testsupport {

class FaultServer {
 public:
  FaultServer();
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // Routes; add them before Start. `path` starts with "/". A request whose
  // path has a query string takes the route of the path without it when no
  // route names the whole.
  // 200 with `body`, sent in pieces of `pieceSize` bytes with `pause`
  // between them (0: all at once).
  void Serve(const std::string& path, std::string body, size_t pieceSize = 0,
             std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  // `status` (a 3xx) with a Location header and `body` as its own page.
  void Redirect(const std::string& path, const std::string& location, std::string body = "",
                int status = 302);
  // `status` with `body` (an error page).
  void Fail(const std::string& path, int status, std::string body);
  // Announces all of `body`, sends its first `cut` bytes, then resets the
  // connection.
  void ResetAfter(const std::string& path, std::string body, size_t cut);
  // Announces all of `body`, sends its first `cut` bytes, then sends
  // nothing more until the client goes away or the server stops.
  void StallAfter(const std::string& path, std::string body, size_t cut);

  bool Start();
  void Stop();

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  // How many requests asked for `path` so far.
  int Hits(const std::string& path);

 private:
  enum class Kind { kServe, kStatus, kReset, kStall };
  struct Route {
    Kind kind = Kind::kServe;
    int status = 200;
    std::string location;
    std::string body;
    size_t cut = 0;
    size_t pieceSize = 0;
    std::chrono::milliseconds pause{0};
  };

  void AcceptLoop();
  void Handle(int fd);
  // Sends all bytes unless the server stops; false when the peer is gone.
  bool SendAll(int fd, const char* data, size_t length);
  // Sleeps for `duration` or until Stop; false on Stop.
  bool Pause(std::chrono::milliseconds duration);

  std::map<std::string, Route> routes_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;  // guards hits_ and workers_
  std::map<std::string, int> hits_;
  std::vector<std::thread> workers_;
};

}  // namespace qv::testsupport
