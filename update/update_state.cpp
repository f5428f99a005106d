/*
 * Loads and saves the update state as lines of text, and reads the updater's other master folder
 * files through the same guarded opening. Reading is lenient: a line that does not parse is passed
 * over and its field keeps the default. Writing leaves out values that reading would not take
 * back, and both directions use IsValidatorText for that.
 */
#include "update/update_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "common/fd.h"
#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/log.h"
#include "update/release_file.h"

namespace qv::update {

namespace {

// A validator is kept only as printable ASCII: it goes back to the server
// in a header line and into the run log.
bool IsValidatorText(std::string_view text) {
  if (text.empty() || text.size() > kValidatorLimit) return false;
  for (char c : text) {
    // Holds for either signedness of char: a byte above 0x7f is negative and fails the first test,
    // or is large and fails the second.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ReadMasterFile(const std::string& masterFolder, const std::string& name,
                                          size_t limit) {
  std::string refused;
  Fd fd(OpenTrustedFile(masterFolder, {name}, &refused));
  if (!refused.empty()) LogLine("[Update] Refusing %s: %s\n", name.c_str(), refused.c_str());
  if (fd.get() < 0) return std::nullopt;
  return ReadAtMost(fd.get(), limit + 1);
}

UpdateState ReadUpdateState(const std::string& masterFolder) {
  UpdateState state;
  // Its serial keeps older releases out: only a file nobody else may have
  // planted or changed counts.
  std::optional<std::string> read =
      ReadMasterFile(masterFolder, kUpdateStateFile, kUpdateStateLimit);
  if (!read) return state;
  // Cuts the extra byte ReadMasterFile may return: an overlong file is not refused, its first 4096
  // bytes still count.
  std::string text = read->substr(0, kUpdateStateLimit);
  for (const std::string& line : SplitString(text, '\n')) {
    // Only the first blank separates, so a date in "modified" keeps its own blanks, and "pin ab
    // 40" leaves "ab 40" to be split again.
    size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    std::string_view name(line.data(), blank);
    std::string_view value(line.data() + blank + 1, line.size() - blank - 1);
    int64_t serial = 0;
    // `serial` is scratch space, shared with "retry"; the state changes only after the number was
    // read.
    if (name == "serial" && ReadReleaseNumber(value, serial)) {
      state.highestSerial = serial;
    } else if (name == "pin") {
      size_t gap = value.find(' ');
      int64_t pinned = 0;
      if (gap != std::string_view::npos && ReadReleaseNumber(value.substr(gap + 1), pinned) &&
          state.pins.size() < kUpdateStatePinLimit) {
        state.pins.emplace_back(std::string(value.substr(0, gap)), pinned);
      }
    } else if (name == "etag" && IsValidatorText(value)) {
      state.etag = std::string(value);
    } else if (name == "modified" && IsValidatorText(value)) {
      state.lastModified = std::string(value);
    } else if (name == "retry" && ReadReleaseNumber(value, serial)) {
      state.checkNotBefore = serial;
    }
  }
  return state;
}

bool WriteUpdateState(const std::string& masterFolder, const UpdateState& state) {
  std::string text = "serial " + std::to_string(state.highestSerial) + "\n";
  for (const auto& [id, pinned] : state.pins) {
    // A blank inside the ID would shift the split on reading, so such a pin is not written.
    if (IsValidatorText(id) && id.find(' ') == std::string::npos) {
      text += "pin " + id + " " + std::to_string(pinned) + "\n";
    }
  }
  if (IsValidatorText(state.etag)) text += "etag " + state.etag + "\n";
  if (IsValidatorText(state.lastModified)) text += "modified " + state.lastModified + "\n";
  if (state.checkNotBefore > 0) text += "retry " + std::to_string(state.checkNotBefore) + "\n";
  return ReplaceFileWhole(PathJoin(masterFolder, {kUpdateStateFile}), text, 0644);
}

}  // namespace qv::update
