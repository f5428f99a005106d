// The install decision table and the version texts it compares.
#include <cstdlib>
#include <string>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/layout.h"
#include "wrapper/flow.h"

namespace qv::wrapper {

namespace {

// Logged for rows 1 to 3, so it also appears when only one of the two folders is missing or the
// JRE is broken; the note after it narrows that down.
const char* const kNoLatest =
    "[Extractor] No latest GU or JRE version exists, will check tail for online/offline info\n";
const char* const kNoJreNote = "[Extractor] Note: No latest JRE version exists\n";
const char* const kJreNote = "[Extractor] Note: Latest JRE version does exist\n";
const char* const kGuSameJustRun =
    "[Extractor] Latest GUversion is newer or same as our version so will just run\n";

}  // namespace

// Copies the view first because strtoll needs a terminated string. Parsing stops at the first
// non-digit, so "12.5" gives 12; empty text gives 0, and a value too large is clamped to the
// int64_t limit.
int64_t VersionNumber(std::string_view text) {
  std::string copy(text);
  return strtoll(copy.c_str(), nullptr, 10);
}

std::string VersionFolderPathText(std::string_view base, std::string_view name,
                                  std::string_view version) {
  return PathJoin(base, {layout::VersionFolderName(name, version)});
}

// The checks run in order and the first match returns, so each later row can rely on what the
// earlier ones ruled out, such as both folder optionals being set. Nothing is logged or installed
// here: the texts are collected in `lines` for the caller.
InstallDecision DecideInstall(const InstalledState& installed, std::string_view guVersion,
                              std::string_view appVersion, bool hasGU,
                              const std::function<std::optional<std::string>()>& latestApp) {
  InstallDecision d;
  auto line = [&d](std::string text) { d.lines.push_back(std::move(text)); };
  // Returns a copy of `d`, so a row's lines must be added before this call.
  auto finish = [&d](int row, InstallOutcome outcome) {
    d.row = row;
    d.outcome = outcome;
    return d;
  };

  if (!installed.latestJreFolder) {
    line(kNoLatest);
    line(kNoJreNote);
    return finish(1, InstallOutcome::kInstall);
  }
  if (!installed.jreValid) {
    line("[Extractor] The existing JRE is broken. Instructing the wrapper to update.\n");
    line(kNoLatest);
    line(kNoJreNote);
    return finish(2, InstallOutcome::kInstall);
  }
  if (!installed.latestGuFolder) {
    line(kNoLatest);
    line(kJreNote);
    return finish(3, InstallOutcome::kInstall);
  }

  line("[Extractor] Latest GU version exists: " + *installed.latestGuFolder + "\n");
  line("[Extractor] Existing JRE exists: " + *installed.latestJreFolder + "\n");
  if (!hasGU) {
    line(kGuSameJustRun);
    return finish(4, InstallOutcome::kJustRun);
  }
  // Compared as numbers, so 10 beats 9; an equal version falls through to the application check.
  if (VersionNumber(guVersion) > layout::FolderVersion(*installed.latestGuFolder)) {
    line(
        "[Extractor] Our GU version is newer than existing latest version so will extract and "
        "run\n");
    line(kJreNote);
    return finish(5, InstallOutcome::kInstall);
  }
  line(kGuSameJustRun);
  if (appVersion.empty()) return finish(6, InstallOutcome::kJustRun);

  // Asked for only here, so rows 1 to 6 never run the callback.
  std::optional<std::string> app = latestApp();
  if (!app) {
    line("[Extractor] No app version found and we are offline so will extract\n");
    line(kJreNote);
    return finish(9, InstallOutcome::kInstall);
  }
  // With 5 embedded, an installed 4 gives row 8, while 5 or 6 gives row 7.
  if (VersionNumber(appVersion) > layout::FolderVersion(*app)) {
    line(
        "[Extractor] Our App version is newer than existing latest version so will extract and "
        "run\n");
    line(kJreNote);
    return finish(8, InstallOutcome::kInstall);
  }
  line("[Extractor] Latest App version is newer or same as our version so will just run\n");
  return finish(7, InstallOutcome::kJustRun);
}

}  // namespace qv::wrapper
