// The LSO file of a private runtime.
#include <cstdint>
#include <cstdio>

#include "fuzz/fuzz_support.h"
#include "launch/launch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = qv::fuzz::OpenBytes(data, size);
  if (!file) return 0;
  qv::LastSuccessfulOptions lso = qv::ReadLastSuccessfulOptions(file);
  fclose(file);
  // A list longer than kMaxListEntries is the one result this harness reports itself; whatever
  // else the reader returns for odd input passes.
  if (lso.options.size() > static_cast<size_t>(qv::kMaxListEntries)) abort();
  return 0;
}
