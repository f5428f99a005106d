// The wrapper tail's twelve fields, as the wrapper reads them from its file
// stream, and the launcher's ten strings read straight from the file.
#include <cstdint>
#include <cstdio>

#include "config/tail.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (FILE* file = qv::fuzz::OpenBytes(data, size)) {
    std::shared_ptr<qv::RingBuffer> tail = qv::OpenFileStream(file, 8192);
    qv::ReadTailFields(*tail);
    tail->Close();
  }
  if (FILE* file = qv::fuzz::OpenBytes(data, size)) {
    qv::ReadLauncherTailStrings(file);
    fclose(file);
  }
  return 0;
}
