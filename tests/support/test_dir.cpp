#include "tests/support/test_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace qv::testsupport {

TestDir::TestDir() {
  const char* tmp = getenv("TMPDIR");
  const char* build = getenv("QV_BUILD_DIR");
  std::string base;
  if (tmp && *tmp) {
    base = tmp;
  } else if (build && *build) {
    base = std::string(build) + "/testtmp";
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
  } else {
    base = "/tmp";
  }
  std::string pattern = base + "/qvtest.XXXXXX";
  if (mkdtemp(pattern.data())) path_ = pattern;
}

TestDir::~TestDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qv::testsupport
