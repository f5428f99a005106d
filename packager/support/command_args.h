// What the subcommands' command lines have in common: their messages,
// bounded numbers and the optional signing key.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integrity/signing.h"

namespace qv::packager {

// "packager COMMAND: MESSAGE" on standard error; returns 1, the status of a
// command that could not do its work.
int ReportFailure(const char* command, const std::string& message);

// "packager COMMAND: MESSAGE" and the synopsis (the first paragraph of the
// command's help text `usage`) on standard error; returns 2, the status of a
// command line that cannot be used.
int ReportBadUsage(const char* command, const std::string& message, const char* usage);

// A whole decimal number from `min` to `max`; std::nullopt for anything else
// (empty, trailing characters, out of range).
std::optional<long> ParseNumber(std::string_view text, long min, long max);

// Reads the private key file at `path` into `key`; an empty path means no
// key and succeeds. A key file that others may read or write, or that
// another user owns, is refused with the command that mends it. On failure
// `error` says why.
bool LoadSigningKey(const std::string& path, RsaKeyPtr& key, std::string& error);

}  // namespace qv::packager

namespace qv::packager {

// One option a command takes: "--name", with a value or as a switch.
struct OptionSpec {
  const char* name;
  bool takesValue = true;
};

// A parsed command line: every option given, in order, and the positional
// arguments. Unknown options are refused wherever they stand, an option
// that needs a value refuses a missing one (also when the next word is one
// of the command's options), and a word after "--" is always positional.
class CommandLine {
 public:
  // Parses argv[1..argc). On a bad command line prints the reason and the
  // usage (ReportBadUsage) and returns std::nullopt with *status set to 2.
  static std::optional<CommandLine> Parse(const char* command, const char* usage, int argc,
                                          char** argv, std::initializer_list<OptionSpec> options,
                                          size_t maxPositional, int* status);

  bool Has(std::string_view name) const;
  // The last value given for `name`, or `fallback`.
  std::string Value(std::string_view name, const std::string& fallback = "") const;
  // Every value given for `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Given() const { return given_; }
  const std::vector<std::string>& Positional() const { return positional_; }

  // The first of `names` that was not given, as a bad-usage report naming
  // it ("missing --out: NAME.app, the bundle to write"); 0 when all were.
  int RequireAll(const char* command, const char* usage,
                 std::initializer_list<std::pair<const char*, const char*>> namesAndWhat) const;

 private:
  std::vector<std::pair<std::string, std::string>> given_;
  std::vector<std::string> positional_;
};

// What a long command is doing, on standard error: with a terminal there, a
// line per step that counts bytes done of the total in place; otherwise one
// line per step. Silent when quiet. Used from one thread.
class Progress {
 public:
  Progress(const char* command, bool quiet);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts a step ("compressing the runtime"); total bytes, when known.
  void Step(const std::string& what, uint64_t totalBytes = 0);
  // Bytes done of the current step's total (shown at most every 0.1 s); a
  // total given here replaces the step's.
  void Advance(uint64_t doneBytes, uint64_t totalBytes = 0);
  // Ends the current step (a terminal line is finished).
  void EndStep();

 private:
  void Draw(bool force);

  std::string command_;
  bool quiet_;
  bool terminal_;
  std::string what_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  bool open_ = false;
  int64_t lastDrawMs_ = 0;
};

// --threads (1 to `maxThreads`, default 0: every core) and --preset (0 to 9)
// of a command line into `threads` and `preset`; false with `error` set for
// a bad value.
bool ReadCompressionOptions(const CommandLine& line, long maxThreads, int& threads, int& preset,
                            std::string& error);

// A private folder under TMPDIR (else /tmp) for what a command makes before
// it writes its output; removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() = default;
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  // Makes the folder below `root` (empty: TMPDIR, else /tmp); false with
  // `error` set when it cannot.
  bool Make(std::string& error, const std::string& root = "");
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// "12.3 MB" (kB below one megabyte).
std::string SizeText(uint64_t bytes);

}  // namespace qv::packager
