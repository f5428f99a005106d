/*
 * Reads, merges and writes the key records of a site and decides whether a given key may sign its
 * release. LoadSiteKeys does the combining: it reads the site's own file, merges the given record
 * files into it in memory, checks the signer against the merged set and collects the keys the
 * records name. Nothing is written until WriteSiteKeys is called with the result, so a refused
 * signer leaves the site's file as it was.
 */
#include "packager/site/site_keys.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/install_fs.h"

namespace qv::packager {

namespace fs = std::filesystem;

// A missing file is success with `out` empty; LoadSiteKeys accepts that for the site's own file
// but refuses it for a file given by the caller.
bool ReadKeyRecordsFile(const std::string& path, const std::string& appName,
                        std::optional<update::KeyRecords>& out, std::string& error) {
  out.reset();
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  std::ifstream in(path, std::ios::binary);
  // One byte more than the limit bounds the read, yet lets an oversized file arrive visibly too
  // long instead of cut to a permitted length.
  std::string text(update::kKeyRecordsFileLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end of a shorter file sets the fail and eof bits but not the bad bit, so it is no
  // error here.
  if (in.bad()) return error = "cannot read " + path, false;
  text.resize(static_cast<size_t>(in.gcount()));
  update::KeyRecords records;
  std::string why;
  if (!update::ParseKeyRecords(text, records, why)) {
    error = path + ": " + why;
    return false;
  }
  if (records.appName != appName) {
    error = path + " holds the key records of '" + records.appName + "', not of '" + appName + "'";
    return false;
  }
  out = std::move(records);
  return true;
}

bool WriteKeyRecordsFile(const std::string& path, const update::KeyRecords& records,
                         std::string& error) {
  std::string text = update::KeyRecordsText(records, error);
  if (text.empty()) return false;
  if (!ReplaceFileWhole(path, text, 0644)) {
    error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  return true;
}

namespace {

// The expiry is part of the comparison, so a renewed delegation with a later date is a new record
// and is added beside the old one.
bool SameRecord(const update::KeyRecord& a, const update::KeyRecord& b) {
  return a.kind == b.kind && a.signer == b.signer && a.key == b.key && a.revokedId == b.revokedId &&
         a.expires == b.expires;
}

}  // namespace

// Signatures are checked against the app name of `into`. Records are appended as they pass, so
// after a failure `into` may already hold some of them and should be discarded.
bool MergeKeyRecords(update::KeyRecords& into, const update::KeyRecords& more, std::string& error) {
  for (const update::KeyRecord& r : more.records) {
    if (!update::KeyRecordSigned(into.appName, r)) {
      error = "a record is not signed by the key it names as its signer";
      return false;
    }
    bool held = std::any_of(into.records.begin(), into.records.end(),
                            [&](const update::KeyRecord& h) { return SameRecord(h, r); });
    if (held) continue;
    // Tested after the duplicate check, so a full set still accepts records it already holds.
    if (into.records.size() == update::kKeyRecordLimit) {
      error = "the site would hold more than " + std::to_string(update::kKeyRecordLimit) +
              " key records";
      return false;
    }
    into.records.push_back(r);
  }
  return true;
}

// Gives each key once, in order of first appearance, signer before key within a record. Encodings
// that cannot be imported are left out without an error.
std::vector<RsaKeyPtr> NamedKeys(const update::KeyRecords& records) {
  std::vector<std::vector<unsigned char>> ders;
  for (const update::KeyRecord& r : records.records) {
    for (const std::vector<unsigned char>* der : {&r.signer, &r.key}) {
      if (!der->empty() && std::find(ders.begin(), ders.end(), *der) == ders.end()) {
        ders.push_back(*der);
      }
    }
  }
  std::vector<RsaKeyPtr> keys;
  for (const auto& der : ders) {
    if (RsaKeyPtr key = ImportPublicKey(der.data(), der.size())) keys.push_back(std::move(key));
  }
  return keys;
}

// A revocation refuses the key at once, wherever it stands and whatever delegations exist.
// Otherwise one unexpired delegation is enough: with expiries 100 and 200 and a time of 150 the
// key passes, while at 200 it is refused. A key without any delegation record passes.
bool MaySignRelease(const update::KeyRecords& records, const std::vector<unsigned char>& signerDer,
                    int64_t now, std::string& error) {
  std::string id = update::KeyId(signerDer);
  bool delegated = false, current = false;
  for (const update::KeyRecord& r : records.records) {
    if (r.kind == update::KeyRecordKind::kRevoke && r.revokedId == id) {
      error = "the key " + id.substr(0, 16) +
              " is revoked in the site's key records; sign with another release key and its "
              "delegation (packager keys delegate)";
      return false;
    }
    if (r.kind == update::KeyRecordKind::kDelegate && r.key == signerDer) {
      delegated = true;
      current = current || r.expires > now;
    }
  }
  if (delegated && !current) {
    error = "the delegation of the key " + id.substr(0, 16) +
            " has ended; give it a new one (packager keys delegate) with --key-records";
    return false;
  }
  return true;
}

bool LoadSiteKeys(const std::string& site, const std::string& appName,
                  const std::vector<std::string>& recordFiles, const rsa_key& signer, int64_t now,
                  SiteKeys& out, std::string& error) {
  out = SiteKeys{};
  out.path = (fs::path(site) / update::KeyRecordsFileName(appName)).string();
  std::optional<update::KeyRecords> held;
  if (!ReadKeyRecordsFile(out.path, appName, held, error)) return false;
  out.records = held.value_or(update::KeyRecords{appName, {}});
  size_t before = out.records.records.size();
  for (const std::string& file : recordFiles) {
    std::optional<update::KeyRecords> more;
    if (!ReadKeyRecordsFile(file, appName, more, error)) return false;
    if (!more) return error = file + ": no such record file (packager keys makes them)", false;
    if (!MergeKeyRecords(out.records, *more, error)) return error = file + ": " + error, false;
  }
  // Merging only appends, so comparing the counts is enough to detect a change.
  out.changed = out.records.records.size() != before;
  // Checked after merging, so a delegation or revocation arriving in this call's record files
  // already counts.
  if (!MaySignRelease(out.records, update::PublicKeyDer(signer), now, error)) return false;
  out.named = NamedKeys(out.records);
  return true;
}

// Unchanged records are not rewritten and count as success.
bool WriteSiteKeys(const SiteKeys& keys, std::string& error) {
  return !keys.changed || WriteKeyRecordsFile(keys.path, keys.records, error);
}

}  // namespace qv::packager
