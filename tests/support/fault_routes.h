// The routes of a FaultServer as the test describes them, and the file that
// hands them to the server process. Private to the fault server.
#pragma once

#include <cstdio>
#include <map>
#include <string>

namespace qv::testsupport {

struct FaultRoute {
  enum Kind { kServe = 0, kStatus = 1, kReset = 2, kStall = 3 };
  int kind = kServe;
  int status = 200;
  std::string location;
  std::string body;
  size_t cut = 0;        // kReset, kStall: bytes of the body sent first
  size_t pieceSize = 0;  // kServe: the body in pieces of this size (0: at once)
  long pauseMs = 0;      // kServe: the pause between pieces
};

// One route per record: a text line "kind status cut piece pause pathLength
// locationLength bodyLength", then the path, the location and the body.
inline bool WriteRoutes(const std::string& file, const std::map<std::string, FaultRoute>& routes) {
  FILE* out = fopen(file.c_str(), "wb");
  if (!out) return false;
  for (const auto& [path, r] : routes) {
    fprintf(out, "%d %d %zu %zu %ld %zu %zu %zu\n", r.kind, r.status, r.cut, r.pieceSize, r.pauseMs,
            path.size(), r.location.size(), r.body.size());
    fwrite(path.data(), 1, path.size(), out);
    fwrite(r.location.data(), 1, r.location.size(), out);
    fwrite(r.body.data(), 1, r.body.size(), out);
  }
  return fclose(out) == 0;
}

inline bool ReadRoutes(const std::string& file, std::map<std::string, FaultRoute>& routes) {
  FILE* in = fopen(file.c_str(), "rb");
  if (!in) return false;
  auto readText = [in](size_t n, std::string& text) {
    text.resize(n);
    return n == 0 || fread(text.data(), 1, n, in) == n;
  };
  bool ok = true;
  FaultRoute r;
  size_t pathLength, locationLength, bodyLength;
  while (fscanf(in, "%d %d %zu %zu %ld %zu %zu %zu", &r.kind, &r.status, &r.cut, &r.pieceSize,
                &r.pauseMs, &pathLength, &locationLength, &bodyLength) == 8) {
    if (fgetc(in) != '\n') {
      ok = false;
      break;
    }
    std::string path;
    if (!readText(pathLength, path) || !readText(locationLength, r.location) ||
        !readText(bodyLength, r.body)) {
      ok = false;
      break;
    }
    routes[path] = r;
  }
  fclose(in);
  return ok;
}

}  // namespace qv::testsupport
