// Whether the archive entries stored in a file stand whole in it, told from
// their headers alone: each entry's type, path and length fields are read
// with positioned reads and its data is stepped over, so a check of a tail
// that holds a whole runtime costs a few reads instead of an extraction.
//
// It sees only what the headers say: an entry whose every byte is there may
// still hold a damaged archive, which its extraction finds.
#pragma once

#include <sys/types.h>

#include <string>

namespace qv {

struct EntryScan {
  int whole = 0;        // entries found whole, counted from the first
  std::string problem;  // why the entry after them is not whole; empty when all were
};

// Scans the entries of `fd` from `offset` on until `wanted` were found
// whole or one is not: it is missing (the file ends where it begins, or an
// end-of-archive mark stands in its place), cut short (its fields or data
// end early) or damaged (a field without its end within its limit). The
// file's own offset is left alone. Any thread.
EntryScan ScanEntries(int fd, off_t offset, int wanted);

}  // namespace qv
