// What the subcommands' command lines have in common: their messages,
// bounded numbers and the optional signing key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "integrity/signing.h"

namespace qv::packager {

// "packager COMMAND: MESSAGE" on standard error; returns 1, the status of a
// command that could not do its work.
int ReportFailure(const char* command, const std::string& message);

// "packager COMMAND: MESSAGE" and the usage on standard error; returns 2,
// the status of a command line that cannot be used.
int ReportBadUsage(const char* command, const std::string& message, const char* usage);

// A whole decimal number from `min` to `max`; std::nullopt for anything else
// (empty, trailing characters, out of range).
std::optional<long> ParseNumber(std::string_view text, long min, long max);

// Reads the private key file at `path` into `key`; an empty path means no
// key and succeeds. On failure `error` says why.
bool LoadSigningKey(const std::string& path, RsaKeyPtr& key, std::string& error);

}  // namespace qv::packager
