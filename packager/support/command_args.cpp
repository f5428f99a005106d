/*
 * Turns argv into a list of options and positional words, and gives commands their shared
 * messages, key loading, scratch folder and progress display. Parsing checks only the form of the
 * line; required options, number ranges and key files are checked afterwards by separate calls
 * that look options up by their full name, dashes included. Messages and progress go to standard
 * error, which leaves standard output to the command's own results. The scratch folder is also
 * registered with the interrupt cleanup, so a signal removes it when no destructor runs.
 */
#include "packager/support/command_args.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "packager/support/interrupt_cleanup.h"

namespace qv::packager {

int ReportFailure(const char* command, const std::string& message) {
  fprintf(stderr, "packager %s: %s\n", command, message.c_str());
  return 1;
}

int ReportBadUsage(const char* command, const std::string& message, const char* usage) {
  // The synopsis is the help text's first paragraph.
  std::string synopsis = usage;
  // A help text without a blank line is printed whole.
  size_t end = synopsis.find("\n\n");
  if (end != std::string::npos) synopsis.resize(end);
  fprintf(stderr, "packager %s: %s\nusage: %s\n'packager %s --help' explains every option.\n",
          command, message.c_str(), synopsis.c_str(), command);
  return 2;
}

std::optional<long> ParseNumber(std::string_view text, long min, long max) {
  std::string digits(text);
  if (digits.empty()) return std::nullopt;
  char* end = nullptr;
  // strtol reports overflow only through errno and does not clear it on success, so an older error
  // would otherwise refuse a good number. `end` stops at the first character that is no digit:
  // "12x" leaves it at 'x' and is refused.
  errno = 0;
  long value = strtol(digits.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return std::nullopt;
  return value;
}

namespace {

// Why the private key file at `path` may not be signed with, or empty: a
// key that others may read is no secret any more, and one that others may
// write, or that another user owns, signs what they chose.
std::string PrivateKeyFileProblem(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "";  // the reader says why it cannot be had
  // Ownership comes before the mode, because the chmod advised below works only for the file's
  // owner. The effective user counts, so under sudo the key has to belong to root.
  if (st.st_uid != geteuid()) {
    return "the private key " + path + " belongs to another user (uid " +
           std::to_string(st.st_uid) + "); make a copy of your own: cp '" + path +
           "' mine.key && chmod 600 mine.key";
  }
  // 066 covers the read and write bits of group and others: 0640 leaves 040 and is refused, while
  // 0600 and 0700 pass. The message masks with 07777 to drop the file type bits.
  if ((st.st_mode & 066) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "the private key " + path + " can be read or written by others (mode " + mode +
           "); make it yours only: chmod 600 '" + path + "'";
  }
  return "";
}

}  // namespace

// With an empty path `key` is left as the caller had it, so a caller that signs optionally has to
// test the key and not only the result.
bool LoadSigningKey(const std::string& path, RsaKeyPtr& key, std::string& error) {
  if (path.empty()) return true;
  if (std::string problem = PrivateKeyFileProblem(path); !problem.empty()) {
    error = problem;
    return false;
  }
  key = ReadPrivateKeyFile(path, &error);
  return key != nullptr;
}

}  // namespace qv::packager

namespace qv::packager {

std::optional<CommandLine> CommandLine::Parse(const char* command, const char* usage, int argc,
                                              char** argv,
                                              std::initializer_list<OptionSpec> options,
                                              size_t maxPositional, int* status) {
  // Names match exactly, with no abbreviations; the result points into `options`, which lives as
  // long as the call.
  auto find = [&](std::string_view name) -> const OptionSpec* {
    for (const OptionSpec& o : options) {
      if (name == o.name) return &o;
    }
    return nullptr;
  };
  CommandLine line;
  bool onlyPositional = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!onlyPositional && arg == "--") {
      onlyPositional = true;
      continue;
    }
    // A lone "-" is positional, while "-5" counts as an option and needs "--" before it to be
    // taken as a word. Only names starting with "--" are split, at the first '=':
    // "--java-option=-Dkey=value" gives "--java-option" and "-Dkey=value".
    if (!onlyPositional && arg.size() > 1 && arg[0] == '-') {
      // "--name=value" is the same as "--name value"; the value may hold
      // further '=' (--java-option=-Dkey=value) and may be empty.
      size_t eq = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
      std::string name = eq == std::string::npos ? arg : arg.substr(0, eq);
      const OptionSpec* option = find(name);
      if (!option) {
        *status = ReportBadUsage(command, "unknown option '" + name + "'", usage);
        return std::nullopt;
      }
      if (eq != std::string::npos) {
        if (!option->takesValue) {
          *status = ReportBadUsage(command, name + " takes no value", usage);
          return std::nullopt;
        }
        line.given_.emplace_back(name, arg.substr(eq + 1));
        continue;
      }
      if (!option->takesValue) {
        line.given_.emplace_back(arg, "");
        continue;
      }
      // Only a word that is exactly one of the options is refused here, so "-Dkey=value" passes as
      // a value. A value that equals an option name has to be given as "--name=value".
      if (i + 1 >= argc || find(argv[i + 1])) {
        *status = ReportBadUsage(command, arg + " needs a value", usage);
        return std::nullopt;
      }
      line.given_.emplace_back(arg, argv[++i]);
      continue;
    }
    if (line.positional_.size() >= maxPositional) {
      *status = ReportBadUsage(command, "unexpected argument '" + arg + "'", usage);
      return std::nullopt;
    }
    line.positional_.push_back(arg);
  }
  return line;
}

bool CommandLine::Has(std::string_view name) const {
  for (const auto& g : given_) {
    if (g.first == name) return true;
  }
  return false;
}

std::string CommandLine::Value(std::string_view name, const std::string& fallback) const {
  // Searched from the back, so a repeated option overrides the earlier one. A switch is stored
  // with an empty value; Has tells it from an option that was not given.
  for (auto it = given_.rbegin(); it != given_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return fallback;
}

std::vector<std::string> CommandLine::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& g : given_) {
    if (g.first == name) values.push_back(g.second);
  }
  return values;
}

int CommandLine::RequireAll(
    const char* command, const char* usage,
    std::initializer_list<std::pair<const char*, const char*>> namesAndWhat) const {
  // Stops at the first missing name, so the order of the list decides which one is reported. An
  // option given with an empty value counts as given.
  for (const auto& [name, what] : namesAndWhat) {
    if (!Has(name))
      return ReportBadUsage(command, std::string("missing ") + name + ": " + what, usage);
  }
  return 0;
}

namespace {

// The monotonic clock keeps the redraw interval right when the system time is changed.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool ReadCompressionOptions(const CommandLine& line, long maxThreads, int& threads, int& preset,
                            std::string& error) {
  threads = 0;  // every core, as the encoder's memory allows
  if (line.Has("--threads")) {
    std::optional<long> count = ParseNumber(line.Value("--threads"), 1, maxThreads);
    if (!count) {
      error = "--threads needs 1 to " + std::to_string(maxThreads);
      return false;
    }
    threads = static_cast<int>(*count);
  }
  // Unlike `threads`, `preset` has no default here: without the option it keeps the caller's
  // value.
  if (line.Has("--preset")) {
    std::optional<long> level = ParseNumber(line.Value("--preset"), 0, 9);
    if (!level) {
      error = "--preset needs 0 to 9";
      return false;
    }
    preset = static_cast<int>(*level);
  }
  return true;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  if (path_.empty()) return;
  // The folder is unregistered only after it is gone, so an interrupt during the removal still
  // cleans it up. The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
  KeepOnInterrupt(path_);
}

bool ScratchFolder::Make(std::string& error, const std::string& root) {
  const char* tmp = getenv("TMPDIR");
  std::string base = !root.empty() ? root : (tmp && *tmp ? tmp : "/tmp");
  std::string pattern = base + "/qv-packager-XXXXXX";
  // The call replaces the X's in `pattern` with the name really made, which is why `pattern`
  // becomes the path.
  if (!MakeFolderRemovedOnInterrupt(pattern)) {
    error = "cannot make a scratch folder " + pattern + ": " + strerror(errno);
    return false;
  }
  path_ = pattern;
  return true;
}

std::string SizeText(uint64_t bytes) {
  char text[64];
  // Units are decimal: 1500 gives "1.5 kB" and 12345678 gives "12.3 MB".
  if (bytes < 1000000) {
    snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1000.0);
  } else {
    snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1000000.0);
  }
  return text;
}

Progress::Progress(const char* command, bool quiet)
    : command_(command), quiet_(quiet), terminal_(isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() {
  EndStep();
}

void Progress::Step(const std::string& what, uint64_t totalBytes) {
  // A total of 0 means unknown, and the line then shows no byte counts.
  EndStep();
  what_ = what;
  total_ = totalBytes;
  done_ = 0;
  open_ = true;
  if (quiet_) return;
  if (terminal_) {
    Draw(true);
  } else {
    if (total_ > 0) {
      fprintf(stderr, "packager %s: %s (%s)\n", command_.c_str(), what_.c_str(),
              SizeText(total_).c_str());
    } else {
      fprintf(stderr, "packager %s: %s\n", command_.c_str(), what_.c_str());
    }
  }
}

void Progress::Advance(uint64_t doneBytes, uint64_t totalBytes) {
  done_ = doneBytes;
  if (totalBytes > 0) total_ = totalBytes;
  if (!quiet_ && terminal_ && open_) Draw(false);
}

void Progress::EndStep() {
  if (!open_) return;
  open_ = false;
  if (quiet_ || !terminal_) return;
  // The last Advance may have fallen inside the redraw interval, so the final line is set to the
  // full total and drawn regardless.
  if (total_ > 0) done_ = total_;
  Draw(true);
  fputc('\n', stderr);
}

void Progress::Draw(bool force) {
  int64_t now = NowMs();
  // Forced draws also restart the 100 ms interval. With the last draw at 1000, an Advance at 1060
  // is skipped and one at 1100 is drawn.
  if (!force && now - lastDrawMs_ < 100) return;
  lastDrawMs_ = now;
  if (total_ > 0) {
    // "\r" returns to the start of the line and "\033[K" erases it, so a shorter text leaves no
    // remains of a longer one.
    fprintf(stderr, "\r\033[Kpackager %s: %s: %s of %s", command_.c_str(), what_.c_str(),
            SizeText(done_).c_str(), SizeText(total_).c_str());
  } else {
    fprintf(stderr, "\r\033[Kpackager %s: %s", command_.c_str(), what_.c_str());
  }
  fflush(stderr);
}

}  // namespace qv::packager
