// What the tests that run the built packager on a site share.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace qv::packager {

// The packager of this build.
inline std::string Packager() {
  const char* build = getenv("QV_BUILD_DIR");
  return std::string(build ? build : ".") + "/packager/packager";
}

// The whole of a file; empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qv::packager
