// The install decision, row by row: which situation wins, what it says and
// whether the newest installed application is looked up at all.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "wrapper/flow.h"
#include "wrapper/test_switches.h"

namespace qv::wrapper {
namespace {

// Printed whenever the component or the runtime is missing or unusable: rows 1, 2 and 3 all carry
// it, so the line alone does not tell which of the two was absent. The note after it does.
const std::string kNoLatest =
    "[Extractor] No latest GU or JRE version exists, will check tail for online/offline info\n";
// Row 2 expects this note too, although a runtime folder is there: once found broken, the runtime
// is reported as if none existed.
const std::string kNoJre = "[Extractor] Note: No latest JRE version exists\n";
// Closes the lines of each installing case whose runtime is usable (rows 3, 5, 8 and 9). The cases
// that just run do not have it.
const std::string kJre = "[Extractor] Note: Latest JRE version does exist\n";
// Spells out the same folder name as kGu below, as the next constant does for kJreFolder. Change a
// name in both places, or the expected lines no longer fit the installed state.
const std::string kGuExists = "[Extractor] Latest GU version exists: Quvelta-Quvelta-7-complete\n";
const std::string kJreExists = "[Extractor] Existing JRE exists: Quvelta-Mac64JRE-100-complete\n";
// Says only that the component needs no update. Rows 7 to 9 print it and then go on to the
// application, and two of them still end in an install.
const std::string kGuSame =
    "[Extractor] Latest GUversion is newer or same as our version so will just run\n";

// The cases fill this struct by position, so a field added or moved here shifts the values in each
// entry of the table.
struct Case {
  const char* name;
  std::optional<std::string> gu;
  std::optional<std::string> jre;
  // Separates row 2 from the later rows: the folder name is the same, but false makes the decision
  // treat the runtime as missing.
  bool jreValid;
  const char* guVersion;  // "" for a tail without the component
  const char* appVersion;
  std::optional<std::string> app;  // what the application lookup finds
  // Several cases may share a row. An equal and an older component both give row 6, and both "10
  // over 9" cases repeat rows 5 and 8.
  int row;
  InstallOutcome outcome;
  // True only in rows 7 to 9, where the runtime and component are good enough and the tail names
  // an application. The newer component of row 5 settles the matter first, even though its tail
  // has application version 3.
  bool appLookedUp;
  std::vector<std::string> lines;
};

const std::string kGu = "Quvelta-Quvelta-7-complete";
const std::string kJreFolder = "Quvelta-Mac64JRE-100-complete";
constexpr auto kInstall = InstallOutcome::kInstall;
constexpr auto kJustRun = InstallOutcome::kJustRun;

TEST(InstallDecisionTest, EveryRowOfTheTable) {
  const std::vector<Case> cases = {
      {"no runtime",
       kGu,
       std::nullopt,
       false,
       "7",
       "",
       std::nullopt,
       1,
       kInstall,
       false,
       {kNoLatest, kNoJre}},
      {"broken runtime",
       kGu,
       kJreFolder,
       false,
       "7",
       "3",
       std::nullopt,
       2,
       kInstall,
       false,
       {"[Extractor] The existing JRE is broken. Instructing the wrapper to update.\n", kNoLatest,
        kNoJre}},
      {"no component",
       std::nullopt,
       kJreFolder,
       true,
       "7",
       "",
       std::nullopt,
       3,
       kInstall,
       false,
       {kNoLatest, kJre}},
      {"launcher only",
       kGu,
       kJreFolder,
       true,
       "",
       "",
       std::nullopt,
       4,
       kJustRun,
       false,
       {kGuExists, kJreExists, kGuSame}},
      {"newer component",
       kGu,
       kJreFolder,
       true,
       "8",
       "3",
       std::nullopt,
       5,
       kInstall,
       false,
       {kGuExists, kJreExists,
        "[Extractor] Our GU version is newer than existing latest version so will extract and "
        "run\n",
        kJre}},
      {"same component, online",
       kGu,
       kJreFolder,
       true,
       "7",
       "",
       std::nullopt,
       6,
       kJustRun,
       false,
       {kGuExists, kJreExists, kGuSame}},
      {"older component, online",
       kGu,
       kJreFolder,
       true,
       "6",
       "",
       std::nullopt,
       6,
       kJustRun,
       false,
       {kGuExists, kJreExists, kGuSame}},
      {"same application",
       kGu,
       kJreFolder,
       true,
       "7",
       "3",
       "Quvelta-Acme-3-complete",
       7,
       kJustRun,
       true,
       {kGuExists, kJreExists, kGuSame,
        "[Extractor] Latest App version is newer or same as our version so will just run\n"}},
      {"newer application",
       kGu,
       kJreFolder,
       true,
       "7",
       "4",
       "Quvelta-Acme-3-complete",
       8,
       kInstall,
       true,
       {kGuExists, kJreExists, kGuSame,
        "[Extractor] Our App version is newer than existing latest version so will extract and "
        "run\n",
        kJre}},
      {"no application",
       kGu,
       kJreFolder,
       true,
       "7",
       "3",
       std::nullopt,
       9,
       kInstall,
       true,
       {kGuExists, kJreExists, kGuSame,
        "[Extractor] No app version found and we are offline so will extract\n", kJre}},
      // Versions compare as numbers, not as texts.
      {"component 10 over 9",
       "Quvelta-Quvelta-9-complete",
       kJreFolder,
       true,
       "10",
       "",
       std::nullopt,
       5,
       kInstall,
       false,
       {"[Extractor] Latest GU version exists: Quvelta-Quvelta-9-complete\n", kJreExists,
        "[Extractor] Our GU version is newer than existing latest version so will extract and "
        "run\n",
        kJre}},
      {"application 10 over 9",
       kGu,
       kJreFolder,
       true,
       "7",
       "10",
       "Quvelta-Acme-9-complete",
       8,
       kInstall,
       true,
       {kGuExists, kJreExists, kGuSame,
        "[Extractor] Our App version is newer than existing latest version so will extract and "
        "run\n",
        kJre}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledState installed{c.gu, c.jre, c.jreValid};
    // Declared inside the loop so that each case starts from false; a lookup in one case must not
    // count for the next.
    bool lookedUp = false;
    // The fourth argument is true when the tail has a component version: "7" gives true, and the
    // "" of the launcher-only case gives false.
    InstallDecision d =
        DecideInstall(installed, c.guVersion, c.appVersion, *c.guVersion != '\0', [&] {
          // The lookup leaves a mark, so the test sees whether DecideInstall asked at all and not
          // just what it made of the answer.
          lookedUp = true;
          return c.app;
        });
    EXPECT_EQ(d.row, c.row);
    EXPECT_EQ(d.outcome, c.outcome);
    // Compares the whole list, so an extra line, a missing one, a changed order or a lost line
    // break fails the case.
    EXPECT_EQ(d.lines, c.lines);
    EXPECT_EQ(lookedUp, c.appLookedUp);
  }
}

// Leading blanks are skipped and reading stops at the first character that is no digit, so " 12x"
// gives 12. Text without a number gives 0 and is not an error.
TEST(InstallDecisionTest, VersionTextsReadLikeStrtoll) {
  const struct {
    const char* text;
    int64_t value;
  } cases[] = {{"8", 8}, {" 12x", 12}, {"-3", -3}, {"", 0}, {"abc", 0}, {"00000000000", 0}};
  for (const auto& c : cases) EXPECT_EQ(VersionNumber(c.text), c.value) << c.text;
}

// The folder name takes the text and not the number: eleven zeros read as 0, yet all eleven must
// stay in the path, or the wrapper would look for a different folder.
TEST(InstallDecisionTest, VersionFoldersKeepTheVersionText) {
  EXPECT_EQ(VersionFolderPathText("/m", "Mac64JRE", "00000000000"),
            "/m/Quvelta-Mac64JRE-00000000000-complete");
  EXPECT_EQ(VersionFolderPathText("/m", "Quvelta", "8"), "/m/Quvelta-Quvelta-8-complete");
}

// In the last title "%%" becomes "%", the first "%@" becomes "X", and "%s", "%d" and the second
// "%@" stay as written. A title without a placeholder comes back unchanged.
TEST(MenuTitleTest, TheFirstPlaceholderTakesTheBundleName) {
  EXPECT_EQ(FormatMenuTitle("About %@", "Acme Chat"), "About Acme Chat");
  EXPECT_EQ(FormatMenuTitle("Quit", "Acme Chat"), "Quit");
  // A title is never read as a format beyond its placeholder.
  EXPECT_EQ(FormatMenuTitle("100%% %s %@ %d %@", "X"), "100% %s X %d %@");
}

}  // namespace
}  // namespace qv::wrapper
