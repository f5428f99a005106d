// Paths of the Java tools the build makes (tools/unpack200) for tests:
// unpack200, the runtimes' tool, and pack200, which makes pack200 files.
#pragma once

#include <cstdlib>
#include <string>

namespace qv::testsupport {

inline std::string BuildDir() {
  const char* dir = getenv("QV_BUILD_DIR");
  return dir ? dir : "";
}

// unpack200 PACKED JAR: status 0 and JAR written, or status 1 and no JAR.
inline std::string Unpack200Tool() {
  return BuildDir() + "/tools/unpack200/unpack200";
}

// pack200 [-g] PACKED JAR: packs JAR (class files passed through as they are).
inline std::string Pack200Tool() {
  return BuildDir() + "/tools/unpack200/pack200";
}

}  // namespace qv::testsupport
