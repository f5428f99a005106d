// A real nginx (Debian's) serving a folder on 127.0.0.1 at a free port, for
// tests and benchmarks that download over HTTP(S). Its configuration, pid,
// logs and temporary folders live in a work folder of the caller's (the
// test's own folder); nothing of the machine's nginx setup is read or
// touched. The server is stopped and waited for when the object goes, and
// it also ends if the test process dies.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

namespace qv::testsupport {

class NginxServer {
 public:
  // Serves the files of `root`; `workDir` must exist and be writable.
  // With `tlsCert` and `tlsKey` (PEM files) it speaks HTTPS instead.
  NginxServer(std::string root, std::string workDir, std::string tlsCert = "",
              std::string tlsKey = "");
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // More lines of the server block (locations that redirect or pace an
  // answer, say), each ending in ";" or "}"; for the next Start.
  void SetServerLines(std::string lines) { serverLines_ = std::move(lines); }

  // Starts nginx and returns once it accepts connections; false (with the
  // reason in error()) when it did not come up within a few seconds.
  bool Start();
  // Stops nginx and waits for it. Safe to call twice.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/<path>" (https with TLS); `path` without a
  // leading "/".
  std::string Url(const std::string& path) const;
  const std::string& error() const { return error_; }

 private:
  bool StartOnce();

  std::string root_;
  std::string workDir_;
  std::string tlsCert_;
  std::string tlsKey_;
  std::string serverLines_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

// A free TCP port on 127.0.0.1 at the time of the call (0 when none).
int FreeLoopbackPort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortAnswers(int port);

// Makes a self-signed certificate for 127.0.0.1 with the openssl tool, for
// tests that check that an unknown peer is refused. False on failure.
bool MakeSelfSignedCertificate(const std::string& certPath, const std::string& keyPath);

}  // namespace qv::testsupport
