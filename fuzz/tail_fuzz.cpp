// The wrapper tail's twelve fields, as the wrapper reads them from its file
// stream, then the check of the archive entries behind them; and the
// launcher's ten strings read straight from the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "archive/entry_scan.h"
#include "common/fd.h"
#include "config/tail.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::TailFields fields;
  if (FILE* file = qv::fuzz::OpenBytes(data, size)) {
    std::shared_ptr<qv::RingBuffer> tail = qv::OpenFileStream(file, 8192);
    fields = qv::ReadTailFields(*tail);
    tail->Close();
  }
  // The entry check reads a real file with positioned reads.
  if (std::optional<off_t> start = qv::TailEntriesStart(fields, 0)) {
    std::string path = qv::fuzz::FreshWorkFolder("tail") + "/tail";
    qv::Fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() >= 0 && write(out.get(), data, size) == static_cast<ssize_t>(size)) {
      qv::Fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (in.get() >= 0) qv::ScanEntries(in.get(), *start, 8);
    }
  }
  if (FILE* file = qv::fuzz::OpenBytes(data, size)) {
    qv::ReadLauncherTailStrings(file);
    fclose(file);
  }
  return 0;
}
