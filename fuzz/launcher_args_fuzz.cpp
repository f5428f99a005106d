// The launcher's java-style command line; the input is its arguments,
// separated by NUL bytes.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "launcher/launcher_args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = qv::fuzz::SplitAtNul(data, size);
  std::vector<const char*> argv = {"launcher"};
  for (const std::string& part : parts) argv.push_back(part.c_str());
  qv::LauncherArgs args = qv::ParseLauncherArgs(static_cast<int>(argv.size()), argv.data());
  if (!args.error && (args.jvmOptions.size() > qv::kLauncherMaxArgs ||
                      args.appArgs.size() > qv::kLauncherMaxArgs)) {
    abort();
  }
  return 0;
}
