#include "archive/entry_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "archive/archive_format.h"

namespace qv {

namespace fmt = archive_format;

namespace {

// One NUL-terminated field at `offset`, read as the field readers take it:
// its text must end within `limit` bytes, NUL included.
struct FieldRead {
  std::optional<std::string> text;  // without the NUL; none when the field is not whole
  off_t next = 0;                   // the offset after the NUL
  bool cut = false;                 // the file ended inside the field
};

FieldRead ReadFieldAt(int fd, off_t offset, int limit) {
  std::vector<char> bytes(static_cast<size_t>(limit));
  size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n =
        pread(fd, bytes.data() + have, bytes.size() - have, offset + static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (memchr(bytes.data() + have, '\0', static_cast<size_t>(n))) {
      have += static_cast<size_t>(n);
      break;
    }
    have += static_cast<size_t>(n);
  }
  FieldRead field;
  const void* end = memchr(bytes.data(), '\0', have);
  if (!end) {
    field.cut = have < bytes.size();
    return field;
  }
  size_t length = static_cast<size_t>(static_cast<const char*>(end) - bytes.data());
  field.text = std::string(bytes.data(), length);
  field.next = offset + static_cast<off_t>(length) + 1;
  return field;
}

std::string NotWhole(const FieldRead& field, const char* name) {
  return field.cut ? std::string("cut short (its ") + name + " field ends early)"
                   : std::string("damaged (its ") + name + " field has no end)";
}

}  // namespace

EntryScan ScanEntries(int fd, off_t offset, int wanted) {
  EntryScan scan;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    scan.problem = std::string("unreadable (") + strerror(errno) + ")";
    return scan;
  }
  const off_t size = st.st_size;
  while (scan.whole < wanted) {
    if (offset >= size) {
      scan.problem = "missing (the tail ends where it begins)";
      return scan;
    }
    FieldRead type = ReadFieldAt(fd, offset, fmt::kFieldLimit);
    if (!type.text) {
      scan.problem = NotWhole(type, "type");
      return scan;
    }
    if (type.text->empty()) {
      scan.problem = "missing (an end of archive stands in its place)";
      return scan;
    }
    FieldRead path = ReadFieldAt(fd, type.next, fmt::kFieldLimit);
    if (!path.text) {
      scan.problem = NotWhole(path, "path");
      return scan;
    }
    long typeCode = strtol(type.text->c_str(), nullptr, 10);
    if (typeCode == fmt::kTypeFolder) {
      offset = path.next;
      ++scan.whole;
      continue;
    }
    FieldRead length = ReadFieldAt(fd, path.next, fmt::kNumberFieldLimit);
    if (!length.text) {
      scan.problem = NotWhole(length, "length");
      return scan;
    }
    long long bytes = strtoll(length.text->c_str(), nullptr, 10);
    // The extractor's order: an empty entry is skipped before a signature
    // block is recognised, and a negative length writes no data either.
    if (bytes != 0 && *path.text == fmt::kSignatureBlockPath) {
      // Read and dropped where a single entry is wanted: it ends the entries.
      scan.problem = "missing (a signature block stands in its place)";
      return scan;
    }
    if (bytes < 0) bytes = 0;
    off_t left = size - length.next;
    if (bytes > left) {
      scan.problem = "cut short (" + std::to_string(left) + " of its " + std::to_string(bytes) +
                     " bytes are there)";
      return scan;
    }
    offset = length.next + static_cast<off_t>(bytes);
    ++scan.whole;
  }
  return scan;
}

}  // namespace qv
