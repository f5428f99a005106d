#include "runtime/jre_bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/layout.h"
#include "common/log.h"
#include "platform/bundle.h"

namespace qv {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const {
    if (dir) closedir(dir);
  }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

bool IsDotOrDotDot(const char* name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Entry names of a folder in name order (as ls lists them), without "." and
// "..". Hidden names are included only when asked for.
std::vector<std::string> ListFolder(const std::string& folder, bool hidden) {
  std::vector<std::string> names;
  DirHandle dir(opendir(folder.c_str()));
  if (!dir) return names;
  while (dirent* e = readdir(dir.get())) {
    if (IsDotOrDotDot(e->d_name)) continue;
    if (!hidden && e->d_name[0] == '.') continue;
    names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the path names anything, a dangling link included (no log line).
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ReadLinkText(const std::string& path) {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

// Each step names the command line it stands for, then reports a failure in
// its place, the way the command's own error output would.
void Running(const std::string& commandLine) {
  LogLine("[LNS] Running %s\n", commandLine.c_str());
}

void Failed(const std::string& what, int error) {
  LogLine("[LNS] Failed: %s: %s\n", what.c_str(), strerror(error));
}

// Runs one system call (0 on success) and reports its failure with the
// reason, read before anything else can change errno.
template <typename Call>
void Step(const std::string& what, Call call) {
  if (call() != 0) Failed(what, errno);
}

int MakeFolder(const std::string& path) {
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST ? 0 : -1;
}

std::string Q(const std::string& path) {
  return ShellQuote(path);
}

// rm H/.*: hidden files and links; rm without -r leaves hidden folders.
void RemoveHiddenFiles(const std::string& folder) {
  Running("rm " + Q(folder) + "/.*");
  for (const std::string& name : ListFolder(folder, true)) {
    if (name[0] != '.') continue;
    std::string path = PathJoin(folder, {name});
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Failed("rm " + path, EISDIR);
      continue;
    }
    Step("rm " + path, [&] { return unlink(path.c_str()); });
  }
}

void MakeLink(const std::string& target, const std::string& link) {
  Running("ln -s " + Q(target) + " " + Q(link));
  Step("ln -s " + link, [&] { return symlink(target.c_str(), link.c_str()); });
}

// chmod a+x: the execute bits added to the current mode of `path`, logged
// as the path it will have once the runtime is in place.
void AddExecuteForAll(const std::string& path, const std::string& shownAs) {
  Running("chmod a+x " + Q(shownAs));
  Step("chmod " + path, [&] {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return chmod(path.c_str(), (st.st_mode & 07777) | 0111);
  });
}

// The link target for a bundle executable that had none: the plug-in
// library, else the launcher library, looked for in `runtime` (where the
// runtime is now) and named inside the alias folder (where it will be).
std::string FallbackLinkTarget(const std::string& runtime, const std::string& alias) {
  std::string plugin =
      PathJoin("lib", {std::string("libnpjp2").append(platform::kSharedLibrarySuffix)});
  if (FileExists(PathJoin(runtime, {plugin}))) return PathJoin(alias, {plugin});
  std::string jli =
      PathJoin("lib", {"jli", std::string("libjli").append(platform::kSharedLibrarySuffix)});
  if (FileExists(PathJoin(runtime, {jli}))) return PathJoin(alias, {jli});
  return "";
}

void NoLinkTarget() {
  LogLine("[WARNING] Unable to find a link target for the JRE bundle!\n");
}

// A bundle without an executable entry gets one link in Contents/MacOS,
// named after the library it points to.
void LinkNamedAfterTarget(const std::string& macos, const std::string& target) {
  Running("mkdir -p " + Q(macos));
  std::string contents = macos.substr(0, LastIndexOf(macos, '/'));
  Step("mkdir " + contents, [&] { return MakeFolder(contents); });
  Step("mkdir " + macos, [&] { return MakeFolder(macos); });
  MakeLink(target, PathJoin(macos, {target.substr(LastIndexOf(target, '/') + 1)}));
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// rm X, then ln -s T X, in one step: the new link is made under a
// temporary name and renamed over the old entry, so the bundle never lacks
// its executable.
void ReplaceWithLink(const std::string& target, const std::string& link) {
  Running("rm " + Q(link));
  Running("ln -s " + Q(target) + " " + Q(link));
  std::string temp = link + ".qvnew";
  unlink(temp.c_str());
  Step("ln -s " + link, [&] {
    if (symlink(target.c_str(), temp.c_str()) != 0) return -1;
    if (rename(temp.c_str(), link.c_str()) == 0) return 0;
    int error = errno;
    unlink(temp.c_str());
    errno = error;
    return -1;
  });
}

// Where a new runtime is put together inside its bundle before it takes the
// alias folder's name. A name PickFolder never takes; a run cut short
// leaves it inside the bundle, which the next install replaces whole.
std::string StagingFolder(const std::string& bundle) {
  return PathJoin(bundle, {"Contents", ".QuveltaNewHome"});
}

// Turns the runtime folder `home` into a link to the alias folder, in one
// step (the two names are swapped), and moves the runtime to the staging
// folder. The bundle's home is at no moment missing. True on success.
bool HomeBecomesLink(const std::string& home, const std::string& alias,
                     const std::string& staging) {
  std::string link = staging + "-link";
  unlink(link.c_str());
  if (symlink(alias.c_str(), link.c_str()) != 0) return false;
  if (renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, home.c_str(), RENAME_EXCHANGE) == 0) {
    return rename(link.c_str(), staging.c_str()) == 0;
  }
  // A file system without the exchange: the home steps aside, then the
  // link takes its place.
  if (rename(home.c_str(), staging.c_str()) != 0 || rename(link.c_str(), home.c_str()) != 0) {
    int error = errno;
    unlink(link.c_str());
    errno = error;
    return false;
  }
  return true;
}

// The alias folder is what runs pick: the staged runtime takes its name
// only when whole, flushed, and in one swap with a runtime of the same
// version installed before (which is then removed; never followed if it is
// a link).
void PublishAlias(const std::string& staging, const std::string& alias) {
  if (RenameFolder(staging, alias) != 0) Failed("rename " + staging, errno);
}

// A runtime home lying directly in the folder (bin and lib, no Contents):
// its entries move into the staging folder, the folder gets the bundle
// layout around a link to the alias folder, and the staged runtime becomes
// the alias folder, so that both the plain folder and the bundle reach it.
void AdoptPlainHome(const std::string& bundle, const std::string& alias) {
  LogLine("[LNS] Detected JRE home without bundle layout\n");
  std::vector<std::string> names = ListFolder(bundle, false);
  std::string contents = PathJoin(bundle, {"Contents"});
  std::string staging = StagingFolder(bundle);
  Running("mkdir " + Q(contents));
  Step("mkdir " + contents, [&] { return MakeFolder(contents); });
  Step("mkdir " + staging, [&] { return MakeFolder(staging); });
  Running("mv " + Q(bundle) + "/* " + Q(alias));
  for (const std::string& name : names) {
    std::string source = PathJoin(bundle, {name});
    std::string target = PathJoin(staging, {name});
    Step("rename " + source, [&] { return rename(source.c_str(), target.c_str()); });
  }
  MakeLink(alias, PathJoin(contents, {"Home"}));
  std::string target = FallbackLinkTarget(staging, alias);
  if (target.empty()) {
    NoLinkTarget();
  } else {
    LinkNamedAfterTarget(PathJoin(contents, {"MacOS"}), target);
  }
  std::string helper = PathJoin(alias, {"lib", "jspawnhelper"});
  AddExecuteForAll(PathJoin(staging, {"lib", "jspawnhelper"}), helper);
  PublishAlias(staging, alias);
}

}  // namespace

std::string InitJREBundle(const std::string& bundlePath) {
  const std::string& b = bundlePath;
  LogStart("OSX JRE initialisation");
  if (b.size() <= 7) {
    LogLine("[OSX JRE] No alias JRE path for %s\n", b.c_str());
    LogEnd("OSX JRE initialisation");
    return "";
  }
  std::string a = b.substr(0, b.size() - std::string_view(layout::kRuntimeBundleSuffix).size());
  LogLine("[OSX JRE] Alias JRE path is %s\n", a.c_str());

  std::string home = PathJoin(b, {"Contents", "Home"});
  std::string subJre = PathJoin(home, {"jre"});
  // A prepared bundle's home is the link: preparing it again would only
  // reach through that link into the runtime it leads to.
  if (IsLink(home) || IsLink(subJre)) {
    LogLine("[OSX JRE] %s is prepared already\n", b.c_str());
    LogEnd("OSX JRE initialisation");
    return a;
  }

  std::string macos = PathJoin(b, {"Contents", "MacOS"});
  std::vector<std::string> entries = ListFolder(macos, false);
  std::string n = entries.empty() ? "" : entries.front();
  if (entries.size() > 1) {
    LogLine("[LNS] %zu entries in %s, using the first\n", entries.size(), macos.c_str());
  }
  LogLine("[LNS] Got executable name: %s\n", n.c_str());
  std::string executable = n.empty() ? "" : PathJoin(macos, {n});
  std::string t = executable.empty() ? "" : ReadLinkText(executable);
  LogLine("[LNS] Got target path: %s\n", t.c_str());

  bool plainHome = !Exists(PathJoin(b, {"Contents"})) && IsFolder(PathJoin(b, {"bin"}));
  if (plainHome) {
    AdoptPlainHome(b, a);
    LogEnd("OSX JRE initialisation");
    return a;
  }
  std::string h;
  if (FileExists(subJre)) {
    LogLine("[LNS] Detected subJRE in JDK bundle\n");
    h = subJre;
  } else {
    LogLine("[LNS] Detected JRE bundle\n");
    h = home;
  }
  std::string staging = StagingFolder(b);
  RemoveTree(staging);
  bool hasRuntime = !ListFolder(h, false).empty();
  RemoveHiddenFiles(h);
  Running("mv " + Q(h) + "/* " + Q(a));
  Running("rmdir " + Q(h));
  if (!hasRuntime) {
    // Nothing to move in: a runtime of this version installed before stays
    // the one the bundle reaches.
    Failed(h + "/*", ENOENT);
    Step("rmdir " + h, [&] { return rmdir(h.c_str()); });
    MakeLink(a, h);
  } else {
    Running("ln -s " + Q(a) + " " + Q(h));
    Step("ln -s " + h, [&] { return HomeBecomesLink(h, a, staging) ? 0 : -1; });
  }
  std::string runtime = hasRuntime ? staging : a;

  // The replacement is settled before the old entry goes, so that an
  // executable with nothing to link to in its place is kept.
  std::string target = t.empty() ? FallbackLinkTarget(runtime, a) : t;
  if (target.empty()) {
    NoLinkTarget();
  } else if (n.empty()) {
    LinkNamedAfterTarget(macos, target);
  } else {
    ReplaceWithLink(target, executable);
  }

  AddExecuteForAll(PathJoin(runtime, {"lib", "jspawnhelper"}),
                   PathJoin(a, {"lib", "jspawnhelper"}));
  if (hasRuntime) PublishAlias(staging, a);
  LogEnd("OSX JRE initialisation");
  return a;
}

namespace {

// A folder named in `dir`, opened without following a link: -1 when the
// name is a link, or no folder.
int OpenFolderAt(int dir, const std::string& name) {
  return openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Regular files named in the open folder `dir` (links and folders left
// out), in name order, each with its current mode.
std::vector<std::pair<std::string, mode_t>> RegularFilesIn(int dir) {
  std::vector<std::pair<std::string, mode_t>> files;
  int listing = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return files;
  DirHandle handle(fdopendir(listing));
  if (!handle) {
    close(listing);
    return files;
  }
  while (dirent* e = readdir(handle.get())) {
    if (IsDotOrDotDot(e->d_name)) continue;
    struct stat st {};
    if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      files.emplace_back(e->d_name, st.st_mode & 07777);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// One home's programs: bin/* and the two helpers in lib/ that the runtime
// starts as processes of their own.
void HomeProgramsExecutable(int home, const std::string& homePath) {
  struct Program {
    int dir;
    std::string name;
    mode_t mode;
    std::string path;
  };
  std::vector<Program> programs;
  std::string command = "chmod 755";
  Fd bin(OpenFolderAt(home, "bin"));
  if (bin.get() >= 0) {
    command += " \"" + homePath + "/bin/\"*";
    for (auto& [name, mode] : RegularFilesIn(bin.get())) {
      programs.push_back({bin.get(), name, mode, homePath + "/bin/" + name});
    }
  }
  Fd lib(OpenFolderAt(home, "lib"));
  for (const char* helper : {"jexec", "jspawnhelper"}) {
    struct stat st {};
    if (lib.get() < 0 || fstatat(lib.get(), helper, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    std::string path = homePath + "/lib/" + helper;
    command += " \"" + path + "\"";
    programs.push_back({lib.get(), helper, static_cast<mode_t>(st.st_mode & 07777), path});
  }
  LogLine("[ChMod] Executing %s\n", command.c_str());
  for (const Program& p : programs) {
    // A program that has the mode already (a copied system runtime's) is
    // not changed again.
    if (p.mode == 0755) continue;
    // With AT_SYMLINK_NOFOLLOW a link swapped in since the listing is
    // refused, never followed.
    if (fchmodat(p.dir, p.name.c_str(), 0755, AT_SYMLINK_NOFOLLOW) != 0) {
      LogLine("[ChMod] Failed: %s: %s\n", p.path.c_str(), strerror(errno));
    }
  }
}

bool HoldsRegularFile(int dir, const char* name) {
  struct stat st {};
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void MakeRuntimeProgramsExecutable(const std::string& folder) {
  Fd top(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) return;
  {
    // A runtime home lying in the folder itself: a copied system runtime,
    // or an extracted archive of a plain home.
    Fd bin(OpenFolderAt(top.get(), "bin"));
    Fd lib(OpenFolderAt(top.get(), "lib"));
    if (bin.get() >= 0 && lib.get() >= 0 && HoldsRegularFile(bin.get(), "java")) {
      HomeProgramsExecutable(top.get(), folder);
    }
  }
  Fd contents(OpenFolderAt(top.get(), "Contents"));
  if (contents.get() < 0) return;
  Fd home(OpenFolderAt(contents.get(), "Home"));
  if (home.get() < 0) return;
  std::string homePath = PathJoin(folder, {"Contents", "Home"});
  if (Fd(OpenFolderAt(home.get(), "bin")).get() >= 0) {
    HomeProgramsExecutable(home.get(), homePath);
  }
  Fd jre(OpenFolderAt(home.get(), "jre"));
  if (jre.get() >= 0 && Fd(OpenFolderAt(jre.get(), "bin")).get() >= 0) {
    HomeProgramsExecutable(jre.get(), homePath + "/jre");
  }
}

std::string LocateJava(const std::string& jreFolder) {
  std::string java = PathJoin(jreFolder, {"Contents", "Home", "bin", "java"});
  if (chmod(java.c_str(), 0755) != 0) {
    LogError("Error setting java to executable! (%s)\n", strerror(errno));
  }
  return java;
}

std::string LocateUnpack200(const std::string& jreFolder) {
  printf("[Locating UP200] %s\n", jreFolder.c_str());
  std::string path = PathJoin(jreFolder, {"Contents", "Home", "bin"});
  printf("[Locating UP200] %s\n", path.c_str());
  PathAppend(path, "unpack200");
  if (chmod(path.c_str(), 0755) != 0) {
    LogError("Error setting unpack200 to executable! (%s)\n", strerror(errno));
  }
  printf("[Locating UP200] Result is %s\n", path.c_str());
  fflush(stdout);
  return path;
}

namespace {

// Copies source to a new file `target`; true when every byte was written.
bool CopyToNewFile(const std::string& source, const std::string& target) {
  FdCloser in{open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return false;
  FdCloser out{open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (out.fd < 0) return false;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out.fd, buffer + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
  }
  int fd = out.fd;
  out.fd = -1;
  return close(fd) == 0;
}

}  // namespace

void OverrideCACerts(const std::string& overridePath, const std::string& jreFolder) {
  if (!FileExists(overridePath)) {
    LogLine("[Extractor] Override CACerts does not exist.\n");
    return;
  }
  std::string target = PathJoin(jreFolder, {"lib", "security", "cacerts"});
  LogLine("[Extractor] CACerts path %s exists\n", overridePath.c_str());
  LogLine("[Extractor] TargetCACerts path is %s\n", target.c_str());

  // The old store goes only once the new one is complete beside it: a
  // runtime without any trust store could not open a single TLS connection.
  std::string fresh = target + ".new";
  unlink(fresh.c_str());
  LogLine("[Extractor] Copying FILE %s\n", target.c_str());
  if (!CopyToNewFile(overridePath, fresh)) {
    LogLine("[Extractor] *************************** Failed to copy %s (%s)\n", target.c_str(),
            strerror(errno));
    unlink(fresh.c_str());
    return;
  }
  bool hadStore = Exists(target);
  if (hadStore) LogLine("[Extractor] Removing old cacerts file\n");
  int result = rename(fresh.c_str(), target.c_str()) == 0 ? 0 : -1;
  int error = errno;
  if (hadStore) LogLine("[Extractor] Result = %d\n", result);
  if (result != 0) {
    Failed("rename " + fresh, error);
    unlink(fresh.c_str());
  }
}

}  // namespace qv
