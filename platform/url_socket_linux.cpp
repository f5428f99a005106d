#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "platform/app.h"
#include "platform/run_loop.h"
#include "platform/system_log.h"
#include "platform/url_socket.h"

namespace qv::platform {

namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + strerror(errno);
}

// The address of the socket `name` in `folder`. sun_path holds 107 bytes, far
// less than a path may have (a home folder deep down, a long program name), so
// a path that does not fit is reached through a descriptor of its folder
// instead: "/proc/self/fd/<n>/<name>" names the same file for bind and
// connect alike, so the listener and its senders still meet. `folderFd`
// holds that descriptor for as long as the address is in use. Returns an
// empty string, else what went wrong.
std::string SocketAddress(const std::string& folder, const std::string& name, UniqueFd& folderFd,
                          sockaddr_un& addr) {
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string path = folder + "/" + name;
  if (path.size() >= sizeof addr.sun_path) {
    folderFd.Reset(open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folderFd.Get() < 0) return ErrnoText(folder.c_str());
    path = "/proc/self/fd/" + std::to_string(folderFd.Get()) + "/" + name;
    if (path.size() >= sizeof addr.sun_path) return "socket name too long: " + name;
  }
  memcpy(addr.sun_path, path.data(), path.size());
  return "";
}

std::string CheckFolder(const std::string& folder, bool create) {
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) return ErrnoText(folder.c_str());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoText(folder.c_str());
    if (lstat(folder.c_str(), &st) != 0) return ErrnoText(folder.c_str());
  }
  // lstat: a symbolic link is refused, not followed to a folder elsewhere.
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  if (st.st_uid != geteuid()) return folder + " belongs to user id " + std::to_string(st.st_uid);
  if (st.st_mode & 077) return folder + " is open to other users";
  return "";
}

// ---- Listener (main thread only) ------------------------------------------

struct Connection {
  UniqueFd fd;
  std::string pending;  // bytes of a line not yet ended
};

struct Listener {
  UniqueFd fd;
  std::string path;
  std::function<void(const std::string&)> onUrl;
  std::map<int, std::unique_ptr<Connection>> connections;
};

Listener* gListener = nullptr;  // the one in ListenerStorage(), or none

// Never destroyed: a worker may end the process with exit while the main
// thread is serving the socket.
std::unique_ptr<Listener>& ListenerStorage() {
  using Owner = std::unique_ptr<Listener>;
  alignas(Owner) static unsigned char raw[sizeof(Owner)];
  static Owner* storage = ::new (raw) Owner;
  return *storage;
}

// The socket file of this process, for removal when the process exits: its
// path and inode, fixed once listening starts. A later run that replaced
// the file keeps its own.
std::string gSocketPath;
ino_t gSocketInode = 0;

void RemoveSocketAtExit() {
  struct stat st;
  if (gSocketInode != 0 && lstat(gSocketPath.c_str(), &st) == 0 && st.st_ino == gSocketInode)
    unlink(gSocketPath.c_str());
}

void CloseConnection(int fd) {
  UnwatchDescriptor(fd);
  if (gListener) gListener->connections.erase(fd);
}

void RefuseLongLine(int fd) {
  SystemLogF("[Quvelta] [URL] Refused a request longer than %zu bytes", kMaxUrlLine);
  CloseConnection(fd);
}

void OnConnectionReadable(int fd) {
  if (!gListener) return;
  auto it = gListener->connections.find(fd);
  if (it == gListener->connections.end()) return;
  Connection& conn = *it->second;
  char chunk[16384];
  ssize_t n = read(fd, chunk, sizeof chunk);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    // An unended last line is dropped: a sender that died mid-write must
    // not leave a cut-off URL behind.
    CloseConnection(fd);
    return;
  }
  conn.pending.append(chunk, static_cast<size_t>(n));
  UrlLines lines = TakeUrlLines(conn.pending);
  for (const std::string& url : lines.urls) {
    auto onUrl = gListener->onUrl;  // the callback may stop the listener
    onUrl(url);
    if (!gListener || !gListener->connections.count(fd)) return;
  }
  if (lines.tooLong) RefuseLongLine(fd);
}

void OnListenerReadable() {
  if (!gListener) return;
  int fd = accept4(gListener->fd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  UniqueFd conn(fd);
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
    SystemLog("[Quvelta] [URL] Refused a connection whose user is unknown");
    return;
  }
  if (peer.uid != geteuid()) {
    SystemLogF("[Quvelta] [URL] Refused a connection from user id %u (process %d)",
               static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
    return;
  }
  auto connection = std::make_unique<Connection>();
  connection->fd = std::move(conn);
  gListener->connections[fd] = std::move(connection);
  WatchDescriptor(fd, [fd] { OnConnectionReadable(fd); });
}

}  // namespace

UrlLines TakeUrlLines(std::string& pending) {
  UrlLines lines;
  size_t start = 0;
  for (;;) {
    size_t end = pending.find('\n', start);
    if (end == std::string::npos) break;
    if (end - start > kMaxUrlLine) {
      lines.tooLong = true;
      break;
    }
    if (end > start) lines.urls.push_back(pending.substr(start, end - start));
    start = end + 1;
  }
  pending.erase(0, start);
  if (!lines.tooLong) {
    size_t lineLength = pending.find('\n');
    if (lineLength == std::string::npos) lineLength = pending.size();
    lines.tooLong = lineLength > kMaxUrlLine;
  }
  return lines;
}

std::string UrlSocketFolder() {
  uid_t uid = geteuid();
  std::string runtime = "/run/user/" + std::to_string(uid);
  struct stat st;
  if (lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
      !(st.st_mode & 077))
    return runtime + "/quvelta-url";
  // The home folder comes from the user database, never from the
  // environment.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || !*found->pw_dir)
    return "";
  return std::string(found->pw_dir) + "/.quvelta-url";
}

std::string UrlSocketName(const std::string& programPath) {
  std::string resolved = programPath;
  if (char* real = realpath(programPath.c_str(), nullptr)) {
    resolved = real;
    free(real);
  }
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : resolved) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  size_t slash = resolved.rfind('/');
  std::string base = slash == std::string::npos ? resolved : resolved.substr(slash + 1);
  if (base.size() > 40) base.resize(40);
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return base + "-" + hex + ".sock";
}

std::string CurrentProgramPath() {
  return MainExecutablePath();
}

std::string PrepareUrlSocketFolder(const std::string& folder) {
  return CheckFolder(folder, true);
}

std::string CheckUrlSocketFolder(const std::string& folder) {
  return CheckFolder(folder, false);
}

int ListenForUrls(const std::string& folder, const std::string& name,
                  std::function<void(const std::string&)> onUrl) {
  if (gListener) return -1;
  std::string problem = PrepareUrlSocketFolder(folder);
  if (!problem.empty()) {
    SystemLogF("[Quvelta] [URL] Not listening for URL requests: %s", problem.c_str());
    return -1;
  }
  std::string path = folder + "/" + name;
  sockaddr_un addr;
  UniqueFd folderFd;
  problem = SocketAddress(folder, name, folderFd, addr);
  if (!problem.empty()) {
    SystemLogF("[Quvelta] [URL] Not listening for URL requests: %s", problem.c_str());
    return -1;
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) {
    SystemLogF("[Quvelta] [URL] Not listening for URL requests: %s", strerror(errno));
    return -1;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      SystemLogF("[Quvelta] [URL] Not listening for URL requests: %s is not a socket",
                 path.c_str());
      return -1;
    }
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(probe.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      SystemLogF("[Quvelta] [URL] Not listening for URL requests: another run listens on %s",
                 path.c_str());
      return -1;
    }
    unlink(path.c_str());  // left by a run that has ended
  }
  // The folder is the barrier: nobody else can reach the socket between
  // bind and chmod.
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(fd.Get(), 16) != 0) {
    SystemLogF("[Quvelta] [URL] Not listening for URL requests: %s: %s", path.c_str(),
               strerror(errno));
    unlink(path.c_str());
    return -1;
  }
  if (lstat(path.c_str(), &st) == 0) {
    static bool registered = (atexit(RemoveSocketAtExit), true);
    (void)registered;
    gSocketPath = path;
    gSocketInode = st.st_ino;
  }
  auto listener = std::make_unique<Listener>();
  listener->fd = std::move(fd);
  listener->path = path;
  listener->onUrl = std::move(onUrl);
  gListener = listener.get();
  ListenerStorage() = std::move(listener);
  WatchDescriptor(gListener->fd.Get(), [] { OnListenerReadable(); });
  return 0;
}

void StopListeningForUrls() {
  if (!gListener) return;
  for (auto& [fd, conn] : gListener->connections) UnwatchDescriptor(fd);
  UnwatchDescriptor(gListener->fd.Get());
  RemoveSocketAtExit();
  gSocketInode = 0;
  gListener = nullptr;
  ListenerStorage().reset();
}

std::string SendUrl(const std::string& folder, const std::string& name, std::string_view url) {
  if (url.find('\n') != std::string_view::npos) return "a URL cannot hold a line break";
  if (url.size() > kMaxUrlLine) return "the URL is longer than " + std::to_string(kMaxUrlLine);
  std::string problem = CheckUrlSocketFolder(folder);
  if (!problem.empty()) return problem;
  std::string path = folder + "/" + name;
  sockaddr_un addr;
  UniqueFd folderFd;
  problem = SocketAddress(folder, name, folderFd, addr);
  if (!problem.empty()) return problem;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return ErrnoText(path.c_str());
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return path + " is not the user's socket";
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return ErrnoText("socket");
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return ErrnoText(path.c_str());
  std::string line(url);
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = send(fd.Get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ErrnoText("send");
    done += static_cast<size_t>(n);
  }
  return "";
}

}  // namespace qv::platform
