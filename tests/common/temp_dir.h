// A fresh folder under $TMPDIR (else the build tree's testtmp, else /tmp),
// removed with everything in it at the end, even when a test left it
// without write permission; only by the process that made it, so a forked
// death-test child that ends through exit (a JVM's System.exit, say) leaves
// it to its parent.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qv::testing {

class TempDir {
 public:
  TempDir() {
    const char* tmp = getenv("TMPDIR");
    const char* build = getenv("QV_BUILD_DIR");
    std::string base = "/tmp";
    std::error_code ec;
    if (tmp && *tmp) {
      base = tmp;
    } else if (build && *build) {
      base = std::string(build) + "/testtmp";
      std::filesystem::create_directories(base, ec);
    }
    std::string pattern = base + "/qvtest.XXXXXX";
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    if (path_.empty() || getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  pid_t owner_ = getpid();
};

}  // namespace qv::testing
