// The key records of an update site (update/key_records.h) as the packaging
// tool keeps them: record files made by "packager keys" (each a key records
// file of its own), merged into SITE/Quvelta-<app>-keys.txt, which is
// written under a scratch name and then renamed, so a client reads the old
// or the new file whole.
//
// Everything runs on the calling thread; failures come back as false with
// a message in `error`. Private key material is never printed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "integrity/signature.h"
#include "update/key_records.h"

namespace qv::packager {

// The key records in `path` (a site's file or a record file); none when
// the file does not exist. False when it cannot be read or does not read as
// key records of `appName`.
bool ReadKeyRecordsFile(const std::string& path, const std::string& appName,
                        std::optional<update::KeyRecords>& out, std::string& error);

// Writes `records` to `path` as a whole new file (scratch name, renamed).
bool WriteKeyRecordsFile(const std::string& path, const update::KeyRecords& records,
                         std::string& error);

// Adds each record of `more` that `into` does not hold yet; false when the
// result would hold more than update::kKeyRecordLimit records, or a record
// whose signatures do not check.
bool MergeKeyRecords(update::KeyRecords& into, const update::KeyRecords& more, std::string& error);

// Every key the records name, as signer or as the key they hand over to:
// what the site's earlier release files may be signed with.
std::vector<RsaKeyPtr> NamedKeys(const update::KeyRecords& records);

// Whether `signerDer` may sign the site's release at `now` after
// `records`: false, with the reason and the fix in `error`, when the
// records revoke it or its every delegation has ended.
bool MaySignRelease(const update::KeyRecords& records, const std::vector<unsigned char>& signerDer,
                    int64_t now, std::string& error);

// A publish's view of its site's key records: what the site holds with
// the record files of --key-records merged in.
struct SiteKeys {
  std::string path;  // SITE/Quvelta-<app>-keys.txt
  update::KeyRecords records;
  bool changed = false;          // records were added: the file is to be written
  std::vector<RsaKeyPtr> named;  // NamedKeys(records)
};

// Reads the site's records, merges `recordFiles` and checks that `signer`
// may sign the release (MaySignRelease).
bool LoadSiteKeys(const std::string& site, const std::string& appName,
                  const std::vector<std::string>& recordFiles, const rsa_key& signer, int64_t now,
                  SiteKeys& out, std::string& error);

// Writes the site's key records when records were added; true when there
// was nothing to write.
bool WriteSiteKeys(const SiteKeys& keys, std::string& error);

}  // namespace qv::packager
