// What an operation of a subsystem found when it did not succeed, as a
// value its caller decides on (LevelDB's Status is the model): library code
// returns one of these and never ends the process; only the programs do,
// with the log line and status the system defines.
//
// The cause has been logged where it was met, in the system's own words;
// message() says it again in a few words for a caller that reports it.
#pragma once

#include <string>
#include <utility>

namespace qv {

class Status {
 public:
  enum class Code {
    kOk,
    // The input ended early or did not arrive (a cut entry, a failed
    // transfer): nothing of it may be used, and a caller may fall back.
    kIncomplete,
    // The input arrived but is refused (a signature that does not verify,
    // archives nested too deep, a damaged field): a run goes no further.
    kRefused,
    // The system failed the operation (a file that cannot be made or
    // written, a full disk, a thread that cannot start).
    kSystem,
  };

  Status() = default;
  static Status Ok() { return Status(); }
  static Status Incomplete(std::string why) { return Status(Code::kIncomplete, std::move(why)); }
  static Status Refused(std::string why) { return Status(Code::kRefused, std::move(why)); }
  static Status System(std::string why) { return Status(Code::kSystem, std::move(why)); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // Whether the run that met it must end: what arrived was refused or the
  // system failed it, rather than an input that may be had again.
  bool endsTheRun() const { return code_ == Code::kRefused || code_ == Code::kSystem; }
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_ = Code::kOk;
  std::string message_;
};

}  // namespace qv
