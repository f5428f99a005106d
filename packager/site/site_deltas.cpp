/*
 * Builds delta files between archives in a site folder and signs the list that offers them.
 * PublishSiteDeltas first carries over entries of the existing list that still fit the release,
 * then goes through the release's entries: OlderArchives finds base versions by file name,
 * ExtractForDelta unpacks both sides into the scratch folder, and the finished delta is placed in
 * the site. The list is signed and written last, after the files it names are in place. Extraction
 * redirects the process's standard output for a while, so nothing else should print there
 * meanwhile.
 */
#include "packager/site/site_deltas.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "archive/streamer.h"
#include "delta/delta_writer.h"
#include "integrity/signing.h"
#include "packager/site/site_release.h"
#include "packager/support/command_args.h"
#include "update/delta_list.h"

namespace qv::packager {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kArchiveSuffix = "-archive.p2.l2";

// "Quvelta-<part>-" of an entry's archive name, whose tail is
// "<version>-archive.p2.l2".
std::string ArchivePrefix(const update::ReleaseEntry& e) {
  std::string tail = std::to_string(e.version) + std::string(kArchiveSuffix);
  // The length test runs first and keeps the subtraction below from wrapping around. An equal
  // length is refused too, as it would leave an empty prefix, which callers take to mean that the
  // name has another form.
  if (e.file.size() <= tail.size() ||
      e.file.compare(e.file.size() - tail.size(), tail.size(), tail) != 0) {
    return "";
  }
  return e.file.substr(0, e.file.size() - tail.size());
}

// The versions below `e`'s whose archives the site holds, newest first.
std::vector<std::pair<int64_t, std::string>> OlderArchives(const std::string& site,
                                                           const update::ReleaseEntry& e) {
  // An unusable prefix or a folder that cannot be opened gives an empty list, not an error, so the
  // component just gets no deltas.
  std::vector<std::pair<int64_t, std::string>> out;
  std::string prefix = ArchivePrefix(e);
  if (prefix.empty()) return out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(site, ec)) {
    std::string name = entry.path().filename();
    // The size test demands at least one character between prefix and suffix, and guards the
    // unsigned arithmetic in the later comparisons and in the substr below.
    if (name.size() <= prefix.size() + kArchiveSuffix.size() ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - kArchiveSuffix.size(), kArchiveSuffix.size(), kArchiveSuffix) !=
            0) {
      continue;
    }
    int64_t version = 0;
    std::string number =
        name.substr(prefix.size(), name.size() - prefix.size() - kArchiveSuffix.size());
    // Strictly below the entry's version: the new archive normally lies in the same folder and
    // must not become its own base.
    if (update::ReadReleaseNumber(number, version) && version > 0 && version < e.version &&
        entry.is_regular_file()) {
      out.emplace_back(version, entry.path().string());
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

// Extracts the signed archive at `archive` into `folder` as a client does,
// its signature checked with `key`. The extraction's run-log lines are not
// the publish's output: standard output is /dev/null meanwhile.
bool ExtractForDelta(const std::string& archive, const std::string& folder, const rsa_key& key,
                     std::string& error) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  ExtractOptions options = ExtractOptions::Defaults();
  options.key = &key;
  // Text already buffered belongs to the real standard output, so it is flushed before the
  // descriptor is switched.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Switches only when the old descriptor was saved, since it could not be restored otherwise. If
  // either call failed, the extraction runs with its output visible.
  if (saved >= 0 && null >= 0) dup2(null, STDOUT_FILENO);
  Status s = ExtractArchiveFromFile(archive, folder, &options);
  // Flushed while the descriptor still points at /dev/null; later, the extraction's buffered lines
  // would come out on the restored output.
  fflush(stdout);
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
  if (null >= 0) close(null);
  if (!s.ok()) {
    error = "cannot extract " + archive + " to make a delta: " + s.message();
    return false;
  }
  return true;
}

// A missing file is success with `present` false. `present` turns true before parsing, so a list
// that fails to read still counts as having existed, and the caller then replaces it.
bool ReadSiteDeltaList(const std::string& site, const std::string& appName, const rsa_key& key,
                       update::DeltaList& out, bool& present) {
  present = false;
  std::ifstream in(fs::path(site) / update::DeltaListFileName(appName), std::ios::binary);
  if (!in) return true;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  present = true;
  std::string error;
  return update::ReadDeltaList({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, &key,
                               out, error);
}

}  // namespace

bool PublishSiteDeltas(const SiteDeltas& s, std::vector<MadeDelta>& made, std::string& error) {
  const update::Release& release = *s.release;
  update::DeltaList list;
  list.appName = release.appName;
  list.serial = release.serial;
  update::DeltaList before;
  bool hadList = false;
  // A list that does not read (damaged, another key's) is only not carried
  // over: its deltas are made anew below where they still count.
  if (ReadSiteDeltaList(s.site, release.appName, *s.key, before, hadList)) {
    // An entry survives only if the release still has the same role, name and target version and
    // its file is still in the site. With a component going from 8 to 9, entries leading to 8 are
    // dropped here.
    for (const update::DeltaEntry& d : before.entries) {
      const update::ReleaseEntry* now = release.Find(d.role);
      if (now && now->name == d.name && now->version == d.toVersion &&
          fs::exists(fs::path(s.site) / d.file)) {
        list.entries.push_back(d);
      }
    }
  }
  for (const update::ReleaseEntry& e : release.entries) {
    const update::ReleaseEntry* old = s.previous ? s.previous->Find(e.role) : nullptr;
    // An unchanged version relies on the entries carried over above. A component absent from the
    // previous release, or a publish without one, goes on and may still find older archives.
    if (s.count <= 0 || (old && old->version == e.version)) continue;
    std::vector<std::pair<int64_t, std::string>> olders = OlderArchives(s.site, e);
    // The order is newest first, so cutting the tail keeps the closest versions: with a count of
    // 3, archives 9, 8, 7 and 5 leave 9, 8 and 7.
    if (olders.size() > static_cast<size_t>(s.count)) olders.resize(static_cast<size_t>(s.count));
    if (olders.empty()) continue;
    std::string what = std::string(update::RoleName(e.role)) + " " + e.name;
    std::string work = s.scratch + "/delta-" + update::RoleName(e.role);
    std::string newFolder = work + "/" + std::to_string(e.version);
    if (s.progress) s.progress->Step("the deltas of " + what + " " + std::to_string(e.version));
    // Failing to unpack the new version ends the publish's delta step, whereas an old version that
    // fails below is merely skipped.
    if (!ExtractForDelta((fs::path(s.site) / e.file).string(), newFolder, *s.key, error)) {
      return false;
    }
    for (const auto& [version, archive] : olders) {
      std::string oldFolder = work + "/" + std::to_string(version);
      // An archive signed with a key this publish does not hold (before a
      // rotation) is no base: its delta would not verify either.
      std::string skipped;
      if (!ExtractForDelta(archive, oldFolder, *s.key, skipped)) {
        fprintf(stderr, "packager publish: note: no delta from %s: %s\n", archive.c_str(),
                skipped.c_str());
        fs::remove_all(oldFolder);
        continue;
      }
      // For versions 7 to 9 the name is the archive prefix followed by 7-9-delta.xz.
      std::string name = ArchivePrefix(e) + std::to_string(version) + "-" +
                         std::to_string(e.version) + "-delta.xz";
      std::string file = work + "/" + name;
      delta::DeltaIdentity identity{update::RoleName(e.role), e.name, version, e.version};
      delta::DeltaStats stats;
      if (Status st = delta::MakeDelta(oldFolder, newFolder, identity, *s.key, file, &stats);
          !st.ok()) {
        error = "cannot make the delta of " + what + " from " + std::to_string(version) + ": " +
                st.message();
        return false;
      }
      // Removed before the next round, so the scratch folder holds one old version at a time
      // beside the new one.
      fs::remove_all(oldFolder);
      // A delta no smaller than the archive saves nothing.
      if (static_cast<int64_t>(stats.deltaBytes) >= e.length) {
        // The file is still in the scratch folder at this point, so a rejected delta never reaches
        // the site. With an archive of 1000 bytes, a delta of 1000 is dropped and one of 999 is
        // kept.
        fs::remove(file);
        continue;
      }
      update::ReleaseEntry placed;
      if (!PlaceSiteArchive(file, s.site, name, placed, error)) return false;
      update::DeltaEntry d;
      d.role = e.role;
      d.name = e.name;
      d.fromVersion = version;
      d.toVersion = e.version;
      d.length = placed.length;
      d.digest = placed.digest;
      d.file = name;
      // A carried-over entry for the same role, name and starting version gives way to the new
      // one, which keeps a single delta per starting version.
      std::erase_if(list.entries, [&](const update::DeltaEntry& x) {
        return x.role == d.role && x.name == d.name && x.fromVersion == d.fromVersion;
      });
      list.entries.push_back(d);
      made.push_back({name, placed.length, e.length});
    }
    fs::remove_all(work);
    if (s.progress) s.progress->EndStep();
  }
  if (list.entries.size() > update::kDeltaListEntryLimit) {
    list.entries.resize(update::kDeltaListEntryLimit);
  }
  // Without a former list there is nothing to replace. If one existed, even an empty result goes
  // on to be written, so that the old list does not stay behind with its old serial.
  if (list.entries.empty() && !hadList) return true;
  std::string body = update::DeltaListBody(list, error);
  if (body.empty()) return false;
  std::optional<ArchiveDigest> digest = update::ReleaseBodyDigest(body);
  std::optional<std::vector<unsigned char>> signature =
      digest ? SignArchiveDigest(*digest, *s.key, &error) : std::nullopt;
  if (!signature) return false;
  return WriteSiteText(s.site, update::DeltaListFileName(release.appName),
                       update::ReleaseText(body, *signature), error);
}

}  // namespace qv::packager
