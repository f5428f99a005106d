// The start trial record of a master folder: whatever it holds reads as a
// record that writes back to text that reads as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launch/start_trial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::StartTrialRecord record = qv::ParseStartTrial(text);
  std::string written = qv::StartTrialText(record);
  if (qv::StartTrialText(qv::ParseStartTrial(written)) != written) abort();
  if (record.aside.size() > qv::kMaxSetAside) abort();
  return 0;
}
