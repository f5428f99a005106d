/*
 * Collects bytes one at a time up to a NUL, which is consumed but not stored.
 */
#include "stream/read_string.h"

namespace qv {

std::string READSTRING(FILE* file, int limit) {
  std::string text;
  if (limit < 2) return text;
  int c;
  while ((c = getc(file)) != EOF && c != 0) {
    text += static_cast<char>(c);
    // With limit 5, the fourth byte ends the read, even when a NUL comes next.
    if (static_cast<int>(text.size()) == limit - 1) {
      printf("***WARNING - STRING TOO LONG FOR ALLOC %d>%d! (READSTRING) [%s]\n", limit - 1, limit,
             text.c_str());
      fflush(stdout);
      break;
    }
  }
  return text;
}

}  // namespace qv
