// A fresh folder under $TMPDIR (or the build tree), removed with everything
// in it when the test is done.
#pragma once

#include <string>

namespace qv::testsupport {

class TestDir {
 public:
  TestDir();
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `content` to `path` (created or truncated); false on any error.
bool WriteFile(const std::string& path, const std::string& content);
// The whole file, or empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace qv::testsupport
