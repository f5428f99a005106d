/*
 * Copies a key file through a stack buffer into the caller's string, giving up once it grows past
 * the size limit.
 */
#include "integrity/key_file_support.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/fd.h"

namespace qv::keyfile {

// Appends to `out` without clearing it, so pass it empty; after a failure it may hold part of the
// file.
bool ReadSmallFile(const std::string& path, std::string& out, std::string* error) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    SetError(error, path + ": cannot open: " + ErrnoText());
    return false;
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetError(error, path + ": cannot read: " + ErrnoText());
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // Exactly 65536 bytes still pass; 65537 fail.
    if (out.size() > kMaxKeyFileBytes) {
      SetError(error, path + ": too large for a key file");
      return false;
    }
  }
  // `out` stays the caller's to wipe.
  zeromem(buffer, sizeof buffer);
  return true;
}

}  // namespace qv::keyfile
