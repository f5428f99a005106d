// Waiting for the class-data dumps a start leaves running in the
// background (runtime/app_class_data.h), for tests whose next step depends
// on what those dumps hold open or write.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "runtime/app_class_data.h"

namespace qv::wrappertest {

// Waits until no dump of the master folder `master` runs: each holds its
// key's lock file until it ends.
inline void WaitForClassDataDumps(const std::string& master) {
  std::error_code ec;
  std::string folder = master + "/" + kAppClassDataFolder;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().extension() != ".lock") continue;
    int fd = open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << e.path();
    EXPECT_EQ(flock(fd, LOCK_EX), 0) << e.path();
    close(fd);
  }
}

}  // namespace qv::wrappertest
