// packager rollout and packager pull: change how far the versions of an
// existing site reach, without a new archive. Each reads the site's
// release file (signed with --key), changes its roll-out records, and
// writes it again re-signed with the serial one higher, so that clients
// take it over the file they hold and nothing older can be served in its
// place.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "integrity/signing.h"
#include "packager/commands/command.h"
#include "packager/site/site_release.h"
#include "packager/site/site_rollout.h"
#include "packager/support/command_args.h"
#include "update/release_file.h"

namespace qv::packager {

namespace {

namespace fs = std::filesystem;
using update::ReleaseRole;

constexpr const char* kRolloutUsage =
    "packager rollout --out SITE --app-name NAME --key PRIVATE_KEY_FILE\n"
    "         (--share P | --halt) [--role application|component|runtime] [--expires-in DAYS]\n"
    "\n"
    "Sets the share of clients, 0 to 100 %, to which the newest versions of SITE's\n"
    "release file are offered: those of every role still rolled out (below 100 %),\n"
    "or of --role alone. --halt is --share 0: clients that have the version keep it,\n"
    "no other gets it; a later --share offers it again to the same clients, since\n"
    "each client's bucket stays. The release file is signed again with the serial\n"
    "one higher and an expiry --expires-in DAYS (default 28) ahead; no archive\n"
    "changes.\n"
    "\n"
    "Example:\n"
    "  packager rollout --out site --app-name Hello --key app.key --share 50";

// The default of 28 days is written out here and in the rollout text, apart from the value in
// WriteNext, so all three change together.
constexpr const char* kPullUsage =
    "packager pull --out SITE --app-name NAME --key PRIVATE_KEY_FILE --app-version N\n"
    "         [--expires-in DAYS]\n"
    "\n"
    "Marks version N of the application pulled in SITE's release file: clients that\n"
    "installed it start the newest version below it that they have, or fetch the\n"
    "one the release file offers, and never install N again. When N is the version\n"
    "the release file offers, it offers instead the newest version below N whose\n"
    "archive SITE still holds and that is not pulled, to every client (share 100 %,\n"
    "a critical floor above it dropped). Publish a version above N as usual\n"
    "afterwards; N stays pulled. The release file is signed again with the serial\n"
    "one higher and an expiry --expires-in DAYS (default 28) ahead.\n"
    "\n"
    "Example:\n"
    "  packager pull --out site --app-name Hello --key app.key --app-version 2";

// The site's release, read with `key`; false with `error` set when there is
// none or it does not read.
bool ReadRelease(const CommandLine& l, const RsaKeyPtr& key, update::Release& release,
                 std::string& error) {
  std::optional<update::Release> read;
  std::string site = l.Value("--out");
  std::string app = l.Value("--app-name");
  // No list of further keys is passed, unlike in PublishRelease: only the key given with --key is
  // handed over for reading the release.
  if (!ReadSiteRelease(site, app, *key, read, error)) return false;
  // A missing release file is no error to ReadSiteRelease, since a first publish starts that way.
  // Here there is nothing to change, so it becomes one.
  if (!read) {
    error = "no release file of " + app + " in " + site + ": publish a version first";
    return false;
  }
  release = std::move(*read);
  return true;
}

// Signs `release` again as the next one: the serial one higher, the expiry
// renewed.
bool WriteNext(const CommandLine& l, const RsaKeyPtr& key, update::Release& release,
               std::string& error) {
  int64_t days = 28;
  // The number is read into `days` only when the option is there, so the default survives
  // otherwise. The upper bound keeps the multiplication below far from overflow.
  if (l.Has("--expires-in") &&
      (!update::ReadReleaseNumber(l.Value("--expires-in"), days) || days < 1 || days > 3650)) {
    error = "--expires-in must be 1 to 3650 days";
    return false;
  }
  // The caller's `release` is changed, so the messages printed afterwards show the new serial. A
  // later publish takes at least this serial plus one, so the two ways of counting do not collide.
  release.serial += 1;
  release.expires = static_cast<int64_t>(time(nullptr)) + days * 86400;
  return WriteSiteRelease(release, l.Value("--out"), *key, error);
}

// The options both commands share, and the key; 0 when they are there.
int Common(const char* command, const char* usage, const CommandLine& l, RsaKeyPtr& key) {
  // Fills `key` on success. Any other result than 0 is the exit status, already reported, and the
  // caller returns it as it is.
  if (int bad = l.RequireAll(command, usage,
                             {{"--out", "SITE, the folder the web server serves"},
                              {"--app-name", "NAME, the application whose release changes"},
                              {"--key", "PRIVATE_KEY_FILE, the key of the site's release"}})) {
    return bad;
  }
  std::string error;
  if (!LoadSigningKey(l.Value("--key"), key, error)) return ReportFailure(command, error);
  return 0;
}

// ------------------------------------------------------------ The share

int RunRollout(int argc, char** argv) {
  int status = 0;
  std::optional<CommandLine> line = CommandLine::Parse("rollout", kRolloutUsage, argc, argv,
                                                       {{"--out"},
                                                        {"--app-name"},
                                                        {"--key"},
                                                        {"--share"},
                                                        {"--halt", false},
                                                        {"--role"},
                                                        {"--expires-in"}},
                                                       0, &status);
  if (!line) return status;
  const CommandLine& l = *line;
  // Equal means both or neither; each is refused.
  if (l.Has("--share") == l.Has("--halt")) {
    return ReportBadUsage("rollout", "give either --share P or --halt", kRolloutUsage);
  }
  // --halt becomes share 0, exactly as --share 0, so the code below needs no path of its own for
  // it.
  std::optional<long> share = l.Has("--halt") ? 0 : ParseNumber(l.Value("--share"), 0, 100);
  if (!share) {
    return ReportBadUsage("rollout", "--share '" + l.Value("--share") + "' must be 0 to 100",
                          kRolloutUsage);
  }
  RsaKeyPtr key;
  if (int bad = Common("rollout", kRolloutUsage, l, key)) return bad;
  update::Release release;
  std::string error;
  if (!ReadRelease(l, key, release, error)) return ReportFailure("rollout", error);
  std::vector<ReleaseRole> roles;
  // A role named by --role is taken whatever its share, which is how a version at 100 % is rolled
  // back. Without --role, shares of 10, 100 and 100 for application, component and runtime mean
  // that only the application changes.
  for (const update::ReleaseEntry& e : release.entries) {
    bool named = l.Has("--role") && l.Value("--role") == update::RoleName(e.role);
    if (named || (!l.Has("--role") && release.rollout.ShareOf(e.role) < 100)) {
      roles.push_back(e.role);
    }
  }
  // A misspelled --role also ends here, since it matches no entry.
  if (roles.empty()) {
    return ReportFailure("rollout", l.Has("--role")
                                        ? "the release file names no " + l.Value("--role")
                                        : std::string("every version of the release file is "
                                                      "offered to every client already; give "
                                                      "--role to roll one back"));
  }
  for (ReleaseRole role : roles) release.rollout.share[static_cast<int>(role)] = int(*share);
  // After the shares are set, as in PublishRelease, and before WriteNext signs the result.
  DropSettledPulls(release);
  if (!WriteNext(l, key, release, error)) return ReportFailure("rollout", error);
  for (ReleaseRole role : roles) {
    // Not null: each role in the list was taken from an entry of this same release.
    const update::ReleaseEntry* e = release.Find(role);
    printf("packager rollout: %s %s %lld offered to %ld %% of the clients%s (serial %lld)\n",
           update::RoleName(role), e->name.c_str(), static_cast<long long>(e->version), *share,
           *share == 0 ? ", halted" : "", static_cast<long long>(release.serial));
  }
  return 0;
}

// ------------------------------------------------------------- A pull

// The newest archive of the application in `site` below `below`, not in
// `pulled`, as an entry; false when there is none.
bool VersionBelow(const std::string& site, const update::Release& release, int64_t below,
                  update::ReleaseEntry& out, std::string& error) {
  // The same pattern by which PublishRelease names the application's archives; the version stands
  // between prefix and suffix.
  std::string prefix = "Quvelta-" + ArchiveNamePart(release.appName) + "-";
  const std::string suffix = "-archive.p2.l2";
  // Below every valid number, so even a version 0 could be chosen, and a value still negative
  // after the loop means that nothing was found.
  int64_t best = -1;
  std::string bestFile;
  std::error_code ec;
  // With `ec` a folder that cannot be opened gives an empty loop instead of an exception, and the
  // search ends in the error below.
  for (const auto& entry : fs::directory_iterator(site, ec)) {
    std::string name = entry.path().filename().string();
    // The length has to exceed prefix and suffix together, so that at least one character is left
    // for the version and the two cannot overlap in a short name.
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        !name.ends_with(suffix)) {
      continue;
    }
    int64_t version = 0;
    std::string number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Text that is not a plain number is skipped: for the name part Hello, a file of another
    // application Hello-2 leaves "2-5" here. Comparing with `best` makes the result independent of
    // the order in which the folder is listed.
    if (!update::ReadReleaseNumber(number, version) || version >= below || version <= best)
      continue;
    const std::vector<int64_t>& pulled = release.rollout.pulled;
    // A pulled version must not become `best`. With archives 3, 4 and 5, a pull of 5 after one of
    // 4 comes back to 3.
    if (std::find(pulled.begin(), pulled.end(), version) != pulled.end()) continue;
    best = version;
    bestFile = entry.path().string();
  }
  if (best < 0) {
    error = "SITE holds no archive of " + release.appName + " below " + std::to_string(below) +
            " that is not pulled, for the clients to go back to: publish a new version instead";
    return false;
  }
  // The release must have an application entry, as the result is not checked for null. The copy
  // keeps its role and name; version, minimum and the archive's description are replaced.
  const update::ReleaseEntry* offered = release.Find(ReleaseRole::kApplication);
  out = *offered;
  out.version = best;
  // The minimum must not lie above the version that is offered: with a minimum of 5 and a return
  // to 3 it becomes 3, while a minimum of 2 stays.
  out.minVersion = std::min(offered->minVersion, best);
  return DescribeSiteArchive(bestFile, out, error);
}

// All changes are made to the release in memory and only WriteNext stores them, so a refusal on
// the way leaves the site as it was. No archive is deleted, not even that of the pulled version.
int RunPull(int argc, char** argv) {
  int status = 0;
  std::optional<CommandLine> line = CommandLine::Parse(
      "pull", kPullUsage, argc, argv,
      {{"--out"}, {"--app-name"}, {"--key"}, {"--app-version"}, {"--expires-in"}}, 0, &status);
  if (!line) return status;
  const CommandLine& l = *line;
  if (int bad = l.RequireAll("pull", kPullUsage, {{"--app-version", "N, the version to pull"}})) {
    return bad;
  }
  int64_t version = 0;
  // ReadReleaseNumber accepts 0, which is no version to pull, so it is refused separately.
  if (!update::ReadReleaseNumber(l.Value("--app-version"), version) || version == 0) {
    return ReportBadUsage("pull",
                          "--app-version '" + l.Value("--app-version") +
                              "' must be a number of 1 to 18 digits above 0",
                          kPullUsage);
  }
  RsaKeyPtr key;
  if (int bad = Common("pull", kPullUsage, l, key)) return bad;
  update::Release release;
  std::string error;
  if (!ReadRelease(l, key, release, error)) return ReportFailure("pull", error);
  update::ReleaseRollout& rollout = release.rollout;
  // Has to come before the comparison with the offered version. After a pull of 5 the release
  // offers 4, and a second pull of 5 would otherwise be told that 5 was never published.
  if (std::find(rollout.pulled.begin(), rollout.pulled.end(), version) != rollout.pulled.end()) {
    return ReportFailure("pull", "version " + std::to_string(version) + " is pulled already");
  }
  // A reference, so the assignment further down changes the release itself. PublishRelease writes
  // the application as the first entry.
  update::ReleaseEntry& app = release.entries[0];
  if (version > app.version) {
    return ReportFailure("pull", "the release file offers version " + std::to_string(app.version) +
                                     ": version " + std::to_string(version) +
                                     " was never published here");
  }
  // Checked before the version is added, so that the list never grows past what the release file
  // may hold.
  if (rollout.pulled.size() == update::kReleasePulledLimit) {
    return ReportFailure("pull", "the release file holds as many pulled versions as it may");
  }
  rollout.pulled.push_back(version);
  // PublishRelease takes the last element as the highest pulled version, so the order has to be
  // kept.
  std::sort(rollout.pulled.begin(), rollout.pulled.end());
  // Pulling a version below the offered one only records it; what the release offers stays as it
  // is.
  if (version == app.version) {
    update::ReleaseEntry back;
    if (!VersionBelow(l.Value("--out"), release, version, back, error)) {
      return ReportFailure("pull", error);
    }
    app = back;
    // The older version is what clients of the pulled one return to, so it must not be held back
    // by a share meant for the newer one.
    rollout.share[static_cast<int>(ReleaseRole::kApplication)] = 100;
    // A floor above the offered version would ask for one that no client can get. With 3 offered
    // again, a floor of 5 is dropped and a floor of 2 stays.
    if (rollout.critical > app.version) rollout.critical = 0;
  }
  if (!WriteNext(l, key, release, error)) return ReportFailure("pull", error);
  printf("packager pull: %s %lld pulled; the release file offers %lld (serial %lld)\n",
         release.appName.c_str(), static_cast<long long>(version),
         static_cast<long long>(app.version), static_cast<long long>(release.serial));
  return 0;
}

}  // namespace

// Both commands live in one file because they share ReadRelease, WriteNext and Common.
QV_PACKAGER_COMMAND(rollout, "rollout", kRolloutUsage,
                    "offer a site's newest versions to a share of the clients, or halt them",
                    RunRollout);
QV_PACKAGER_COMMAND(pull, "pull", kPullUsage,
                    "take a published version back: clients return to the one below it", RunPull);

}  // namespace qv::packager
