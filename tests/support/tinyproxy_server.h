// A real HTTP proxy (Debian's tinyproxy) on 127.0.0.1 at a free port, for
// tests of downloads through a proxy, https through CONNECT included. Its
// configuration, pid and log live in a work folder of the caller's; it is
// stopped and waited for when the object goes, and it also ends if the test
// process dies.
#pragma once

#include <sys/types.h>

#include <string>

namespace qv::testsupport {

class TinyproxyServer {
 public:
  // `workDir` must exist and be writable.
  explicit TinyproxyServer(std::string workDir);
  ~TinyproxyServer();
  TinyproxyServer(const TinyproxyServer&) = delete;
  TinyproxyServer& operator=(const TinyproxyServer&) = delete;

  // Starts tinyproxy and returns once it accepts connections; false (with
  // the reason in error()) when it did not come up within a few seconds.
  bool Start();
  void Stop();

  // "http://127.0.0.1:<port>", the value of a proxy variable.
  std::string Url() const;
  // The request lines it forwarded so far, one a line ("GET http://...",
  // "CONNECT 127.0.0.1:443"), from its log.
  std::string Requests() const;
  const std::string& error() const { return error_; }

 private:
  bool StartOnce();

  std::string workDir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace qv::testsupport
