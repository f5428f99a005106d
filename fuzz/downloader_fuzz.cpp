// The downloader against a server on loopback in this process whose answers
// the input gives (fuzz/downloader_input.h): status lines, headers, bodies
// and cuts, one answer per request over the tries and redirects of one
// download, after bytes kept by an earlier run or none. Whatever the server
// says, the stream never runs backwards or past the file's known size, and a
// download that finishes has delivered exactly that size.
//
// Each input gets a listening socket and a server thread of its own, so that
// no connection of an earlier input is ever answered. Times are a few
// milliseconds: the server never stalls, and the pauses between tries are
// what would make an input slow.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/downloader_input.h"
#include "fuzz/fuzz_support.h"
#include "net/downloader.h"
#include "net/partial_download.h"
#include "stream/ring_buffer.h"

namespace {

using qv::fuzz::DownloaderInput;

void Check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "downloader_fuzz: %s\n", what);
  abort();
}

// Reads one request's headers; false when the peer went away first.
bool ReadRequest(int fd) {
  std::string request;
  char chunk[2048];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) return false;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    request.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

void Answer(int fd, const std::string& answer) {
  if (answer.size() > 1) send(fd, answer.data() + 1, answer.size() - 1, MSG_NOSIGNAL);
  if (!answer.empty() && answer[0] == 'r') {
    linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  } else {
    shutdown(fd, SHUT_WR);
  }
  close(fd);
}

class Server {
 public:
  explicit Server(const std::vector<std::string>& answers) : answers_(answers) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    Check(listener_ >= 0 &&
              bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(listener_, 16) == 0 &&
              getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
              pipe2(stop_, O_CLOEXEC) == 0,
          "no loopback server");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Server() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }

 private:
  void Serve() {
    size_t next = 0;
    for (;;) {
      pollfd ready[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(ready, 2, -1) < 0) continue;
      if (ready[1].revents) return;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!ReadRequest(fd) || next >= answers_.size()) {
        close(fd);
        continue;
      }
      Answer(fd, answers_[next++]);
    }
  }

  const std::vector<std::string>& answers_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

// Where the partial downloads go: in memory when the system has a tmpfs at
// /dev/shm, since keeping a download syncs its description to disk, which
// would take most of an input's time. Removed after every input (the
// fuzzer may end the process without running exit handlers).
const std::string& PartialFolder() {
  static const std::string folder = [] {
    char shm[] = "/dev/shm/qv-downloader-fuzz-XXXXXX";
    if (!mkdtemp(shm)) return qv::fuzz::FreshWorkFolder("downloader") + "/partial";
    return std::string(shm);
  }();
  return folder;
}

qv::DownloadTimes FuzzTimes() {
  qv::DownloadTimes times;
  times.connect = std::chrono::milliseconds(500);
  // Only a body shorter than announced, behind a connection the server left
  // open, waits this long; the server closes every one.
  times.idle = std::chrono::milliseconds(500);
  times.rateWindow = std::chrono::milliseconds(500);
  times.rateBytes = 1;
  times.firstPause = std::chrono::milliseconds(1);
  times.longestPause = std::chrono::milliseconds(2);
  times.retryWindow = std::chrono::milliseconds(2000);
  // The longest Retry-After that is waited for (a day) is 0.9 s.
  times.retryAfterScale = 1e-5;
  return times;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DownloaderInput input = qv::fuzz::ParseDownloaderInput(data, size);
  if (input.answers.size() > 40) return -1;  // more than the tries and redirects can ask
  Server server(input.answers);
  const std::string url = server.Url();

  qv::DownloadOptions options;
  options.times = FuzzTimes();
  // Every input begins with nothing kept but what it says.
  options.partialPath = qv::PreparePartialDownload(PartialFolder(), "file");
  if (input.kept && !options.partialPath.empty()) {
    qv::PartialDownload keep(options.partialPath);
    std::vector<uint8_t> kept(input.keptBytes, 'k');
    if (keep.Begin(url, "\"v\"", input.total)) keep.Append(0, kept.data(), kept.size());
  }
  uint64_t lastDone = 0, lastTotal = 0;
  options.progress = [&](uint64_t done, uint64_t total) {
    Check(done >= lastDone, "progress ran backwards");
    Check(total == 0 || done <= total, "progress past the file's size");
    lastDone = done;
    lastTotal = total;
  };

  auto buffer = qv::RingBuffer::Create(1, 4096);
  std::atomic<uint64_t> read{0};
  std::thread consumer([&] {
    char block[1500];
    int n;
    while ((n = buffer->Read(block, sizeof block)) > 0) read += static_cast<uint64_t>(n);
  });
  int result = qv::DownloadIntoBuffer(url.c_str(), *buffer, options);
  buffer->Close();
  consumer.join();
  qv::RemovePartialDownloads(PartialFolder());
  Check(result >= 0 && result <= 3, "no such result");
  Check(lastTotal == 0 || read <= lastTotal, "more bytes than the file has");
  if (result == 0 && lastTotal > 0) Check(read == lastTotal, "finished without the whole file");
  return 0;
}
