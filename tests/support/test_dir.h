// Small file helpers of the test support code; the tests' temporary
// folders are testing::TempDir (tests/common/temp_dir.h).
#pragma once

#include <string>

#include "tests/common/temp_dir.h"

namespace qv::testsupport {

// Writes `content` to `path` (created or truncated); false on any error.
bool WriteFile(const std::string& path, const std::string& content);
// The whole file, or empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace qv::testsupport
