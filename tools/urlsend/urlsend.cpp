// urlsend: asks a running program to open a URL, the way the desktop's
// URL-open request reaches it.
//
//   urlsend [--folder DIR] PROGRAM URL
//
// PROGRAM is the path of the running program's executable (the socket is
// named after it); DIR overrides the user's socket folder. Exit status 0
// when the URL was handed over, 1 otherwise.
#include <cstdio>
#include <string>

#include "platform/url_socket.h"

int main(int argc, char** argv) {
  std::string folder = qv::platform::UrlSocketFolder();
  int next = 1;
  if (argc > next + 1 && std::string(argv[next]) == "--folder") {
    folder = argv[next + 1];
    next += 2;
  }
  if (argc - next != 2) {
    fprintf(stderr, "usage: urlsend [--folder DIR] PROGRAM URL\n");
    return 1;
  }
  std::string problem =
      qv::platform::SendUrl(folder, qv::platform::UrlSocketName(argv[next]), argv[next + 1]);
  if (!problem.empty()) {
    fprintf(stderr, "urlsend: %s\n", problem.c_str());
    return 1;
  }
  return 0;
}
