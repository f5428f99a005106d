/*
 * Gives the subcommands one form for their messages, exit statuses, numbers and keys; the two
 * report functions return the status, so a caller can report and return in one statement.
 */
#include "packager/command_args.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qv::packager {

int ReportFailure(const char* command, const std::string& message) {
  fprintf(stderr, "packager %s: %s\n", command, message.c_str());
  return 1;
}

int ReportBadUsage(const char* command, const std::string& message, const char* usage) {
  fprintf(stderr, "packager %s: %s\nusage: %s\n", command, message.c_str(), usage);
  return 2;
}

std::optional<long> ParseNumber(std::string_view text, long min, long max) {
  // A string_view need not end in a null character, which strtol relies on.
  std::string digits(text);
  if (digits.empty()) return std::nullopt;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so an old error would refuse a good
  // number.
  errno = 0;
  long value = strtol(digits.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return std::nullopt;
  return value;
}

bool LoadSigningKey(const std::string& path, RsaKeyPtr& key, std::string& error) {
  if (path.empty()) return true;
  key = ReadPrivateKeyFile(path, &error);
  return key != nullptr;
}

}  // namespace qv::packager
