/*
 * Checks which entries of a release are chosen for install, given the versions a machine already
 * has. The tests start from one acceptable offer, let a table row change the offer or the
 * machine's state, then compare both the decision and the text that explains it. Time, highest
 * serial seen and installed versions are passed in as plain values, so no row depends on a clock
 * or on an earlier row. The version file has its own checks: a strict text format and a plain
 * comparison with the installed runtime.
 */
#include "update/update_decision.h"

#include <gtest/gtest.h>

namespace qv::update {
namespace {

constexpr int64_t kNow = 1800000000;

// Acceptable as it stands: serial 50 is above the 10 that the tables start from, and it expires an
// hour after kNow. Rows change entries by index and one drops the runtime with pop_back, so the
// order application, component, runtime must stay.
Release Offer() {
  Release r;
  r.appName = "Hello";
  r.serial = 50;
  r.expires = kNow + 3600;
  ReleaseEntry app{ReleaseRole::kApplication, "Hello", 3, 1, 100, {}, "a"};
  ReleaseEntry component{ReleaseRole::kComponent, "Quvelta", 2, 0, 100, {}, "c"};
  ReleaseEntry runtime{ReleaseRole::kRuntime, "Mac64JRE", 17, 0, 100, {}, "r"};
  r.entries = {app, component, runtime};
  return r;
}

// Joins the role names in plan order with a space after each, so expected strings end in a space
// and a change of install order fails too.
std::string Installs(const UpdatePlan& plan) {
  std::string roles;
  for (const ReleaseEntry& e : plan.install) roles += std::string(RoleName(e.role)) + " ";
  return roles;
}

TEST(UpdateDecisionTest, TrustRules) {
  struct Case {
    const char* what;
    void (*change)(Release&, int64_t& highest, InstalledVersions&);
    // Judges the release as a whole: its serial, expiry and application name. A wrong entry name
    // or a version that is not newer drops just that entry and leaves this true.
    bool trusted;
    const char* installs;
    const char* says;
  };
  const Case cases[] = {
      {"all newer",
       [](Release&, int64_t&, InstalledVersions& i) {
         i = {1, 1, 11};
       },
       true, "application component runtime ", "names application Hello 3"},
      // A version pulled or failed here is never installed again; the one
      // below it counts as the installed one.
      {"offered version set aside here",
       [](Release&, int64_t&, InstalledVersions& i) {
         // The offered 3 is above the installed 1 but is in the set-aside list {2, 3}, so the
         // application alone is held back.
         i = {1, 1, 11, {2, 3}};
       },
       true, "component runtime ", "set aside on this machine"},
      {"fresh machine", [](Release&, int64_t&, InstalledVersions&) {}, true,
       "application component runtime ", "installed: none"},
      {"same versions",
       [](Release&, int64_t&, InstalledVersions& i) {
         i = {3, 2, 17};
       },
       true, "", "not above 3"},
      {"installed newer (downgrade)",
       [](Release&, int64_t&, InstalledVersions& i) {
         i = {9, 2, 17};
       },
       true, "", "not above 9"},
      {"runtime pinned high",
       [](Release&, int64_t&, InstalledVersions& i) {
         // The largest int64_t holds back runtime 17 without stopping application 3 over 1.
         i = {1, 2, 9223372036854775807};
       },
       true, "application ", "not above 9223372036854775807"},
      {"too old to update",
       [](Release& r, int64_t&, InstalledVersions& i) {
         // Installed 1 is below the minimum of 2, which blocks the application; component 2 and
         // runtime 17 are already level, so nothing is left to install.
         r.entries[0].minVersion = 2;
         i = {1, 2, 17};
       },
       true, "", "only for installed versions 2"},
      {"lower serial (rollback)",
       [](Release&, int64_t& h, InstalledVersions& i) {
         // Offered serial 50 is below 51. All three installed versions are older than the offer,
         // so only the serial can empty this plan; an equal serial passes in the next row.
         h = 51;
         i = {1, 1, 1};
       },
       false, "", "below 51"},
      {"same serial again", [](Release&, int64_t& h, InstalledVersions&) { h = 50; }, true,
       "application component runtime ", ""},
      {"expired (freeze)", [](Release& r, int64_t&, InstalledVersions&) { r.expires = kNow; },
       false, "", "expired"},
      {"another application", [](Release& r, int64_t&, InstalledVersions&) { r.appName = "Other"; },
       false, "", "release of 'Other'"},
      // Each role is bound to its name: another runtime or a component of
      // another name is never installed as this bundle's.
      {"another runtime name",
       [](Release& r, int64_t&, InstalledVersions&) { r.entries[2].name = "Linux64JRE"; }, true,
       "application component ", "this bundle's runtime is Mac64JRE"},
      {"another component name",
       [](Release& r, int64_t&, InstalledVersions&) { r.entries[1].name = "Hello"; }, true,
       "application runtime ", "this bundle's component is Quvelta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Release r = Offer();
    int64_t highest = 10;
    InstalledVersions installed;
    c.change(r, highest, installed);
    UpdatePlan plan = DecideUpdate(r, "Hello", "Mac64JRE", kNow, highest, installed);
    EXPECT_EQ(plan.trusted, c.trusted);
    EXPECT_EQ(Installs(plan), c.installs);
    std::string all;
    for (const std::string& l : plan.lines) all += l;
    EXPECT_NE(all.find(c.says), std::string::npos) << all;
    // Lines carry their own newline, since they are joined without a separator.
    for (const std::string& l : plan.lines) EXPECT_EQ(l.back(), '\n');
  }
}

// The runtime of an install: from a release file, bound by its rules and
// above the installed one; from an old server's version file, only above
// every installed one.
TEST(UpdateDecisionTest, InstallRuntime) {
  using O = RuntimeOutcome;
  struct Case {
    const char* what;
    void (*change)(Release&, int64_t& highest);
    // -1 stands for no installed runtime.
    int64_t installed;
    // kKeepInstalled is for an acceptable release whose runtime is not newer; kRefused is for a
    // release or runtime entry that breaks a rule.
    O outcome;
    const char* says;
  } cases[] = {
      {"first install", [](Release&, int64_t&) {}, -1, O::kInstall, "installed: none"},
      {"newer than installed", [](Release&, int64_t&) {}, 11, O::kInstall, "runtime Mac64JRE 17"},
      {"the installed one again (in place)", [](Release&, int64_t&) {}, 17, O::kKeepInstalled,
       "not above 17"},
      {"below the pinned one", [](Release&, int64_t&) {}, 9223372036854775807, O::kKeepInstalled,
       "not above 9223372036854775807"},
      {"another runtime name", [](Release& r, int64_t&) { r.entries[2].name = "Other"; }, -1,
       O::kRefused, "this bundle's runtime is Mac64JRE"},
      {"no runtime", [](Release& r, int64_t&) { r.entries.pop_back(); }, -1, O::kRefused,
       "names no runtime"},
      {"expired", [](Release& r, int64_t&) { r.expires = kNow - 1; }, -1, O::kRefused, "expired"},
      {"lower serial", [](Release&, int64_t& h) { h = 51; }, 11, O::kRefused, "below 51"},
      {"another application", [](Release& r, int64_t&) { r.appName = "Other"; }, -1, O::kRefused,
       "release of 'Other'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Release r = Offer();
    int64_t highest = 10;
    c.change(r, highest);
    RuntimeDecision d = DecideReleaseRuntime(r, "Hello", "Mac64JRE", kNow, highest, c.installed);
    EXPECT_EQ(d.outcome, c.outcome);
    // The entry is checked only for kInstall; the other outcomes promise nothing about it here.
    if (d.outcome == O::kInstall) {
      EXPECT_EQ(d.entry.file, "r");
    }
    std::string all;
    for (const std::string& l : d.lines) all += l;
    EXPECT_NE(all.find(c.says), std::string::npos) << all;
  }

  struct Old {
    int64_t offered, installed;
    O outcome;
  } old[] = {{17, -1, O::kInstall},
             {18, 17, O::kInstall},
             {17, 17, O::kKeepInstalled},
             {11, 17, O::kKeepInstalled},
             {18, 9223372036854775807, O::kKeepInstalled}};
  for (const Old& c : old) {
    RuntimeDecision d = DecideVersionFileRuntime(c.offered, c.installed);
    EXPECT_EQ(d.outcome, c.outcome) << c.offered << " over " << c.installed;
    // An install comes with no lines, while keeping the installed runtime must give a reason.
    EXPECT_EQ(d.lines.empty(), c.outcome == O::kInstall);
  }
}

TEST(UpdateDecisionTest, VersionFileText) {
  // Digits with at most one final newline; 18 digits is the longest accepted, and any such number
  // fits in int64_t.
  for (const char* good : {"17", "17\n", "0", "123456789012345678"}) {
    EXPECT_TRUE(IsVersionFileText(good)) << good;
  }
  // 1234567890123456789 would fit in int64_t but has 19 digits, so the limit is on length, not
  // value.
  for (const char* bad : {"", "\n", "1?a=", "17\n\n", " 17", "17 ", "9223372036854775807",
                          "1234567890123456789", "../17", "\x1b[2J17", "17\r\n", "-1", "1e3"}) {
    EXPECT_FALSE(IsVersionFileText(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::update
