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

namespace {

constexpr char kUsage[] = "usage: urlsend [--folder DIR] PROGRAM URL\n";
constexpr char kHelp[] =
    "\n"
    "Asks a running wrapper to open URL, the way the desktop hands a URL-open\n"
    "request to it. PROGRAM is the path of the running wrapper's program file\n"
    "(X.app/Contents/MacOS/NAME); each installed copy of a program listens on a\n"
    "socket of its own. The exit status is 0 when the URL was handed over, 1\n"
    "otherwise, with the reason on standard error.\n"
    "\n"
    "Options:\n"
    "  --folder DIR  the socket folder, instead of the user's own\n"
    "                (/run/user/UID/quvelta-url, else ~/.quvelta-url)\n"
    "  --help        show this text\n"
    "  --version     show the tool's version\n"
    "\n"
    "Example:\n"
    "  urlsend ~/Applications/Hello.app/Contents/MacOS/Hello 'hello://open?item=42'\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    printf("%s%s", kUsage, kHelp);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    printf("urlsend (Quvelta) %s\n", QV_VERSION);
    return 0;
  }
  std::string folder = qv::platform::UrlSocketFolder();
  int next = 1;
  if (argc > next + 1 && std::string(argv[next]) == "--folder") {
    folder = argv[next + 1];
    next += 2;
  }
  if (argc - next != 2) {
    fprintf(stderr, "%s", kUsage);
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
