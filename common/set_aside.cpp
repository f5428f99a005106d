#include "common/set_aside.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "common/fd.h"
#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "common/log.h"

namespace qv {

namespace {

// 1 to 18 digits without a leading zero, as versions are written.
bool ReadVersion(std::string_view text, int64_t& out) {
  if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::from_chars(text.data(), text.data() + text.size(), out);
  return true;
}

bool IsNameText(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool ReadLine(std::string_view line, SetAsideVersion& out) {
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view reason = line.substr(0, first);
  if (reason == SetAsideReasonName(SetAsideReason::kPulled)) {
    out.reason = SetAsideReason::kPulled;
  } else if (reason == SetAsideReasonName(SetAsideReason::kFailed)) {
    out.reason = SetAsideReason::kFailed;
  } else {
    return false;
  }
  std::string_view name = line.substr(second + 1);
  if (!ReadVersion(line.substr(first + 1, second - first - 1), out.version) || !IsNameText(name)) {
    return false;
  }
  out.name = std::string(name);
  return true;
}

}  // namespace

const char* SetAsideReasonName(SetAsideReason reason) {
  return reason == SetAsideReason::kPulled ? "pulled" : "failed";
}

std::vector<SetAsideVersion> ReadSetAside(const std::string& masterFolder) {
  std::vector<SetAsideVersion> list;
  std::string refused;
  // A planted list could keep a good version from starting, or let a bad
  // one start again: only a file nobody else may have written counts.
  Fd fd(OpenTrustedFile(masterFolder, {kSetAsideFile}, &refused));
  if (!refused.empty()) LogLine("[SetAside] Refusing %s: %s\n", kSetAsideFile, refused.c_str());
  if (fd.get() < 0) return list;
  std::string text = ReadAtMost(fd.get(), kSetAsideLimit);
  for (const std::string& line : SplitString(text, '\n')) {
    SetAsideVersion entry;
    if (ReadLine(line, entry) && std::find(list.begin(), list.end(), entry) == list.end()) {
      list.push_back(std::move(entry));
    }
  }
  return list;
}

bool WriteSetAside(const std::string& masterFolder, const std::vector<SetAsideVersion>& list) {
  std::string path = PathJoin(masterFolder, {kSetAsideFile});
  if (list.empty()) return unlink(path.c_str()) == 0 || errno == ENOENT;
  std::string text;
  for (const SetAsideVersion& entry : list) {
    if (!IsNameText(entry.name) || entry.version < 0) continue;
    text += std::string(SetAsideReasonName(entry.reason)) + " " + std::to_string(entry.version) +
            " " + entry.name + "\n";
  }
  return ReplaceFileWhole(path, text, 0644);
}

bool IsSetAside(const std::vector<SetAsideVersion>& list, std::string_view name, int64_t version) {
  return std::any_of(list.begin(), list.end(), [&](const SetAsideVersion& entry) {
    return entry.name == name && entry.version == version;
  });
}

std::vector<int64_t> SetAsideVersionsOf(const std::vector<SetAsideVersion>& list,
                                        std::string_view name) {
  std::vector<int64_t> versions;
  for (const SetAsideVersion& entry : list) {
    if (entry.name == name) versions.push_back(entry.version);
  }
  std::sort(versions.begin(), versions.end());
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
  return versions;
}

std::string SetAsideListText(const std::vector<SetAsideVersion>& list, std::string_view name) {
  std::string text;
  for (int64_t version : SetAsideVersionsOf(list, name)) {
    if (!text.empty()) text += ' ';
    text += std::to_string(version);
  }
  return text;
}

std::optional<std::string> PickStartableFolder(const std::string& masterFolder,
                                               std::string_view name) {
  std::vector<int64_t> skip = SetAsideVersionsOf(ReadSetAside(masterFolder), name);
  return PickFolder(masterFolder, name, skip);
}

}  // namespace qv
