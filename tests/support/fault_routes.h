// The routes of a FaultServer as the test describes them, and the file that
// hands them to the server process. Private to the fault server.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qv::testsupport {

// What the server does for one request.
struct FaultRoute {
  // kRaw: `body` is the whole answer, status line and headers included,
  // sent as it is before the server closes the connection.
  enum Kind { kServe = 0, kStatus = 1, kReset = 2, kStall = 3, kRaw = 4 };
  int kind = kServe;
  int status = 200;
  std::string location;
  std::string body;
  size_t cut = 0;        // kReset, kStall: the offset in the body where sending stops
  size_t pieceSize = 0;  // kServe: the body in pieces of this size (0: at once)
  long pauseMs = 0;      // kServe: the pause between pieces
  // Answers "Range: bytes=N-" with 206 and the body from N, unless an
  // If-Range names another validator than `etag` (then 200 and all of it).
  bool ranges = false;
  std::string etag;     // sent as the ETag header when not empty
  std::string headers;  // more header lines, each "Name: value\r\n"
};

// A path's answers in request order; the last one answers every later
// request.
using FaultSteps = std::vector<FaultRoute>;

// One step per record: a text line "kind status cut piece pause ranges
// pathLength locationLength bodyLength etagLength headersLength", then the
// path, the location, the body, the etag and the headers. A path's steps follow each other in
// order.
inline bool WriteRoutes(const std::string& file, const std::map<std::string, FaultSteps>& routes) {
  FILE* out = fopen(file.c_str(), "wb");
  if (!out) return false;
  for (const auto& [path, steps] : routes) {
    for (const FaultRoute& r : steps) {
      fprintf(out, "%d %d %zu %zu %ld %d %zu %zu %zu %zu %zu\n", r.kind, r.status, r.cut,
              r.pieceSize, r.pauseMs, r.ranges ? 1 : 0, path.size(), r.location.size(),
              r.body.size(), r.etag.size(), r.headers.size());
      fwrite(path.data(), 1, path.size(), out);
      fwrite(r.location.data(), 1, r.location.size(), out);
      fwrite(r.body.data(), 1, r.body.size(), out);
      fwrite(r.etag.data(), 1, r.etag.size(), out);
      fwrite(r.headers.data(), 1, r.headers.size(), out);
    }
  }
  return fclose(out) == 0;
}

inline bool ReadRoutes(const std::string& file, std::map<std::string, FaultSteps>& routes) {
  FILE* in = fopen(file.c_str(), "rb");
  if (!in) return false;
  auto readText = [in](size_t n, std::string& text) {
    text.resize(n);
    return n == 0 || fread(text.data(), 1, n, in) == n;
  };
  bool ok = true;
  for (;;) {
    FaultRoute r;
    int ranges = 0;
    size_t pathLength, locationLength, bodyLength, etagLength, headersLength;
    if (fscanf(in, "%d %d %zu %zu %ld %d %zu %zu %zu %zu %zu", &r.kind, &r.status, &r.cut,
               &r.pieceSize, &r.pauseMs, &ranges, &pathLength, &locationLength, &bodyLength,
               &etagLength, &headersLength) != 11) {
      break;
    }
    r.ranges = ranges != 0;
    std::string path;
    if (fgetc(in) != '\n' || !readText(pathLength, path) || !readText(locationLength, r.location) ||
        !readText(bodyLength, r.body) || !readText(etagLength, r.etag) ||
        !readText(headersLength, r.headers)) {
      ok = false;
      break;
    }
    routes[path].push_back(std::move(r));
  }
  fclose(in);
  return ok;
}

}  // namespace qv::testsupport
