// Versions this machine does not start: the versions a publisher pulled in
// a verified release file, and those set aside here after failed starts.
// Both the start (which picks the version to run) and the updater (which
// must neither count such a version as installed nor install it again)
// read the same list, from the master folder's QVSetAside.
//
// The file is ASCII, one "REASON VERSION NAME" line each (the name last, as
// application names may hold blanks): REASON is "pulled" or "failed". It is
// read at most kSetAsideLimit bytes under the trusted-file rules
// (OpenTrustedFile: nobody but this user or root may have planted or
// changed it), and written whole under a new name that is renamed over it.
// A missing or refused file reads as nothing set aside; lines that do not
// read are skipped.
//
// Writers hold the master folder's install lock, so that two writers never
// lose each other's lines. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr const char* kSetAsideFile = "QVSetAside";
inline constexpr size_t kSetAsideLimit = 16384;

enum class SetAsideReason {
  kPulled,  // the publisher pulled it (a verified release file said so)
  kFailed,  // it failed its starts on this machine
};

struct SetAsideVersion {
  SetAsideReason reason = SetAsideReason::kPulled;
  int64_t version = 0;
  std::string name;  // the application's, the component's or the runtime's

  bool operator==(const SetAsideVersion&) const = default;
};

// "pulled", "failed".
const char* SetAsideReasonName(SetAsideReason reason);

// The list as kept in `masterFolder`; empty when there is none or it is
// refused (the refusal is logged).
std::vector<SetAsideVersion> ReadSetAside(const std::string& masterFolder);

// Replaces the list whole (an empty list removes the file). False when it
// could not be written; the old file then stays.
bool WriteSetAside(const std::string& masterFolder, const std::vector<SetAsideVersion>& list);

// Whether `list` holds `version` of `name` for any reason.
bool IsSetAside(const std::vector<SetAsideVersion>& list, std::string_view name, int64_t version);

// The versions of `name` in `list`, ascending, each once.
std::vector<int64_t> SetAsideVersionsOf(const std::vector<SetAsideVersion>& list,
                                        std::string_view name);

// The versions of `name` in `list` as the launch hands them to the Java
// component ("qvstat_set_aside"): ascending, separated by one blank; empty
// when there are none.
std::string SetAsideListText(const std::vector<SetAsideVersion>& list, std::string_view name);

// The entry name of the newest version folder of `name` in `masterFolder`
// that is not set aside (PickFolder's rules otherwise), or std::nullopt:
// the version a start runs.
std::optional<std::string> PickStartableFolder(const std::string& masterFolder,
                                               std::string_view name);

}  // namespace qv
