#include "install/uninstall.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/layout.h"
#include "platform/url_socket.h"
#include "runtime/class_path_view.h"

namespace qv {

namespace {

// ------------------------------------------------------------ The checks

// Whether every folder from `base` down to the parent of `path` (which
// lies below `base`) is a real folder owned by `uid` or root, so that the
// removal cannot be led elsewhere through a link or someone else's folder.
// `why` says what is wrong otherwise.
bool SafeWayTo(const std::string& base, const std::string& path, unsigned uid, std::string& why) {
  std::string at = base.empty() ? "/" : base;
  std::string rest = path.substr(base.size());
  while (true) {
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) {
      why = at + ": " + strerror(errno);
      return false;
    }
    if (!S_ISDIR(st.st_mode) || (st.st_uid != uid && st.st_uid != 0)) {
      why = at + " is not a folder of its user";
      return false;
    }
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return true;  // what is left is the tree itself
    at = (at == "/" ? "" : at) + "/" + rest.substr(0, slash);
    rest.erase(0, slash);
  }
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// ------------------------------------------------------------ The removal

class Remover {
 public:
  explicit Remover(const UninstallOptions& options) : options_(options) {}

  // Removes the tree at `path` below `base`; a master folder (`locked`)
  // only while its install lock is held.
  void Tree(const std::string& base, const std::string& path, unsigned uid, bool locked) {
    if (!Exists(path)) return;
    std::string why;
    if (!SafeWayTo(base, path, uid, why)) {
      Stayed(path, "the way to it is not safe (" + why + ")");
      return;
    }
    InstallLock lock;
    if (locked && !TakeLock(path, lock)) {
      Stayed(path, "an install or update into it is running; run the uninstall again when it ends");
      return;
    }
    if (!RemoveTree(path)) {
      Stayed(path, strerror(errno));
      return;
    }
    Say("removed " + path);
  }

  // Removes the folder at `path` below `base` when it is empty; anything
  // in it stays.
  void IfEmpty(const std::string& base, const std::string& path, unsigned uid) {
    struct stat st {};
    std::string why;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !SafeWayTo(base, path, uid, why)) {
      return;
    }
    if (rmdir(path.c_str()) == 0) Say("removed the empty folder " + path);
  }

  Status Result() const {
    if (stayed_.empty()) return Status::Ok();
    return Status::System(stayed_);
  }

 private:
  bool TakeLock(const std::string& master, InstallLock& lock) {
    auto deadline = std::chrono::steady_clock::now() + options_.lockWait;
    while (!lock.TryAcquire(master)) {
      // A lock file that cannot be made or opened holds nobody up.
      if (!Exists(PathJoin(master, {kInstallLockFileName}))) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  void Stayed(const std::string& path, const std::string& why) {
    std::string line = "not removed: " + path + ": " + why;
    Say(line);
    stayed_ += (stayed_.empty() ? "" : "; ") + line;
  }

  void Say(const std::string& line) {
    if (options_.say) options_.say(line);
  }

  const UninstallOptions& options_;
  std::string stayed_;
};

}  // namespace

UninstallOptions UninstallOptionsForThisProcess(const std::string& appName,
                                                const std::string& installType) {
  UninstallOptions options;
  options.appName = appName;
  if (!IsElevatedAccount() || installType != "perm_all") {
    if (std::optional<std::string> home = UserHome()) options.users.push_back({*home, getuid()});
    return options;
  }
  options.allUsers = true;
  // Every account with a home of its own; accounts that share one (the
  // system's, often "/" or "/nonexistent") are cleared once.
  setpwent();
  while (passwd* pw = getpwent()) {
    if (!pw->pw_dir || pw->pw_dir[0] != '/' || std::string(pw->pw_dir) == "/") continue;
    bool seen = false;
    for (const UninstallUser& u : options.users) seen = seen || u.home == pw->pw_dir;
    if (!seen) options.users.push_back({pw->pw_dir, static_cast<unsigned>(pw->pw_uid)});
  }
  endpwent();
  return options;
}

Status Uninstall(const UninstallOptions& options) {
  // The name makes one folder name; anything else could reach elsewhere.
  if (options.appName.empty() || options.appName.find('/') != std::string::npos) {
    return Status::Refused("the application name '" + options.appName + "' names no folder");
  }
  Remover remover(options);
  std::string master = layout::MasterFolderName(options.appName);
  for (const UninstallUser& user : options.users) {
    std::string support = user.home + kAllUsersDir;
    remover.Tree(user.home, PathJoin(support, {master}), user.uid, true);
    remover.Tree(user.home, ClassPathViewFolderIn(user.home, master), user.uid, false);
    remover.IfEmpty(user.home, support, user.uid);
    remover.IfEmpty(user.home, PathJoin(user.home, {"Library", "Caches"}), user.uid);
    remover.IfEmpty(user.home, PathJoin(user.home, {"Library"}), user.uid);
    if (user.uid == getuid()) {
      // The URL socket folder of the caller (the wrapper makes it for every
      // application; an empty one is all that is left of it).
      std::string sockets = platform::UrlSocketFolder();
      if (!sockets.empty() && sockets.rfind(user.home + "/", 0) == 0)
        remover.IfEmpty(user.home, sockets, user.uid);
    }
  }
  if (options.allUsers) {
    std::string support = options.systemRoot + kAllUsersDir;
    remover.Tree(options.systemRoot, PathJoin(support, {master}), 0, true);
    remover.IfEmpty(options.systemRoot, support, 0);
    remover.IfEmpty(options.systemRoot, options.systemRoot + "/Library", 0);
  }
  return remover.Result();
}

}  // namespace qv
