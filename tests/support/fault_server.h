// A small HTTP/1.1 server of the tests on 127.0.0.1 for the faults a real
// server shows only now and then: a connection reset in the middle of the
// body, a transfer that stalls, redirects, an error status, a body that
// trickles in, and a path whose answers change from one request to the next
// (a cut, then a resumed range). Every path without a route answers 404 with
// a small page.
//
// It runs as a process of its own (qv_fault_server), like nginx, so that a
// test may fork children while it serves: the test process gets no threads
// from it. Each connection serves one request, then "Connection: close".
// Stop (or the destructor) ends the process and waits for it; it also ends
// when the test process dies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fault_routes.h"
#include "tests/support/test_dir.h"

namespace qv::testsupport {

class FaultServer {
 public:
  FaultServer() = default;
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
  // The answers of `path` in request order, the last one for every later
  // request; made with the step functions below.
  void Steps(const std::string& path, FaultSteps steps);

  // Steps. Each sends `body` from the start of the requested range (with
  // `ranges`: "Range: bytes=N-" gives 206 from N, unless an If-Range names
  // another validator than `etag`), and
  static FaultRoute Whole(std::string body, std::string etag = "", bool ranges = true);
  // resets the connection once the body's offset `cut` is reached,
  static FaultRoute CutAt(std::string body, size_t cut, std::string etag = "", bool ranges = true);
  // or sends nothing more from `cut` on until the client goes away;
  static FaultRoute StallAt(std::string body, size_t cut, std::string etag = "",
                            bool ranges = true);
  // or answers `status` with a small page (and a Retry-After header when
  // `retryAfter` is given).
  static FaultRoute Status(int status, const std::string& retryAfter = "");
  // or sends `answer` as it is (status line, headers and body, whatever they
  // say of each other), then closes the connection.
  static FaultRoute Raw(std::string answer);

  // Starts the server process; true once it listens.
  bool Start();
  void Stop();

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  // How many requests asked for `path` so far.
  int Hits(const std::string& path) const;
  // What the server saw and sent for each request of `path`, in order.
  struct Request {
    std::string range;    // the Range header's value, or empty
    std::string ifRange;  // the If-Range header's value, or empty
    int status = 0;
    size_t bodyBytes = 0;  // body bytes sent
  };
  std::vector<Request> Requests(const std::string& path) const;
  // Body bytes sent for `path` in all.
  size_t BodyBytesSent(const std::string& path) const;

 private:
  std::vector<Request> RecordedRequests(const std::string& path) const;

  std::map<std::string, FaultSteps> routes_;
  testing::TempDir dir_;  // the routes file and the log of requests
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qv::testsupport
