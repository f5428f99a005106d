/*
 * Works out which keys may sign a release for a master folder and applies that to release files
 * and serials. LoadKeyChain reads the folder's stored trust, fetches the site's key records, walks
 * them into a KeyChain and merges the result into `trust`, which the caller has to save.
 * ReadReleaseWithChain, SerialFloor, PinSerial and ArchiveKeys then work from that chain and need
 * one from a successful walk, with the final root first in `keys`. RefuseOtherPublisher answers
 * the narrower question of whether a bundle belongs to the folder, and writes the record itself
 * when allowed.
 */
#include "update/key_chain.h"

#include <algorithm>

#include "common/fs.h"
#include "common/helpers.h"
#include "common/install_fs.h"
#include "update/fetch.h"

namespace qv::update {

namespace {

bool Has(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Adds `id` once, dropping the oldest past the limit.
void AddId(std::vector<std::string>& ids, const std::string& id) {
  if (id.empty() || Has(ids, id)) return;
  ids.push_back(id);
  // Index 0 is spared because the messages about another publisher name `roots.front()` as the
  // installed key. With 64 IDs held, a 65th pushes out the second. The revoked list goes through
  // here too, so its first ID also stays.
  if (ids.size() > kTrustedIdLimit) ids.erase(ids.begin() + 1);  // the installed root stays
}

bool IsIdText(std::string_view text) {
  std::vector<unsigned char> bytes;
  return text.size() == kKeyIdDigits && ReadLowerHex(text, bytes);
}

// For messages only; comparisons use the whole ID.
std::string Short(const std::string& id) {
  return id.substr(0, 16);
}

}  // namespace

// ---- What a master folder keeps ----------------------------------------

StoredTrust ReadStoredTrust(const std::string& masterFolder) {
  // Whatever makes the file unusable leads to an empty trust. Callers recognise that by `roots`
  // being empty and treat the folder as one without a record.
  StoredTrust trust;
  std::optional<std::string> read = ReadMasterFile(masterFolder, kTrustFile, kTrustFileLimit);
  if (!read || read->size() > kTrustFileLimit) return trust;
  for (const std::string& line : SplitString(*read, '\n')) {
    size_t blank = line.find(' ');
    // Lines without a blank, with an unknown name or with a value that does not parse are skipped,
    // so one odd line does not discard the others.
    if (blank == std::string::npos) continue;
    std::string_view name(line.data(), blank);
    std::string value = line.substr(blank + 1);
    if (name == "root") {
      std::vector<unsigned char> der;
      if (ReadLowerHex(value, der)) trust.root = std::move(der);
    } else if (name == "trusted" && IsIdText(value)) {
      AddId(trust.roots, value);
    } else if (name == "revoked" && IsIdText(value)) {
      AddId(trust.revoked, value);
    }
  }
  // A newest root that is not among the trusted ones is no record at all.
  if (trust.root.empty() || !Has(trust.roots, KeyId(trust.root))) return StoredTrust{};
  return trust;
}

// The order of the IDs matters: ReadStoredTrust adds them in file order, which keeps the installed
// root first. `trust.root` must have its ID among `roots`, or the record reads back as empty.
bool WriteStoredTrust(const std::string& masterFolder, const StoredTrust& trust) {
  std::string text = "root " + BytesToHex(trust.root) + "\n";
  for (const std::string& id : trust.roots) text += "trusted " + id + "\n";
  for (const std::string& id : trust.revoked) text += "revoked " + id + "\n";
  return ReplaceFileWhole(PathJoin(masterFolder, {kTrustFile}), text, 0644);
}

// Changes `trust` in memory only. Call it after a walk that succeeded, since a failed one leaves
// `chain` partly filled. The root the walk started from is normally known already, and AddId
// passes over it.
void RememberChain(StoredTrust& trust, const KeyChain& chain) {
  trust.root = chain.root;
  for (const std::string& id : chain.walked) AddId(trust.roots, id);
  for (const std::string& id : chain.revoked) AddId(trust.revoked, id);
}

// ---- The walk ----------------------------------------------------------

bool WalkKeyChain(const KeyRecords* records, std::span<const unsigned char> start,
                  const std::vector<std::string>& revoked, KeyChain& out, std::string& error) {
  // On a false return `out` holds whatever was gathered so far and must not be used.
  out = KeyChain{};
  error.clear();
  out.root.assign(start.begin(), start.end());
  out.rootId = KeyId(out.root);
  out.walked.push_back(out.rootId);
  // Starting from the stored revocations keeps a key revoked even if the site no longer serves the
  // record that revoked it.
  out.revoked = revoked;
  RsaKeyPtr root = ImportPublicKey(out.root.data(), out.root.size());
  if (!root || out.rootId.empty()) return error = "the trusted root key does not import", false;
  const std::string app = records ? records->appName : "";
  // The roots walked, whole: a record counts only when its signer is one.
  std::vector<std::vector<unsigned char>> walkedKeys{out.root};
  if (records) {
    // Rotations, from the root this folder trusts now on.
    for (;;) {
      // The search goes on after a match so that a second rotation to a different key is noticed.
      // Repeats of the same rotation are harmless; the last one is used.
      const KeyRecord* next = nullptr;
      for (const KeyRecord& r : records->records) {
        if (r.kind != KeyRecordKind::kRotate || r.signer != out.root) continue;
        if (next && next->key != r.key) {
          error = "the root " + Short(out.rootId) + " is rotated to two different keys";
          return false;
        }
        next = &r;
      }
      if (!next) break;
      // `walked` also counts the starting root, so its size is one more than the rotations
      // followed. With a limit of 8, the eighth is followed at size 8 and a ninth is refused at
      // size 9.
      if (out.walked.size() > kKeyChainLimit) {
        error = "the key chain is longer than " + std::to_string(kKeyChainLimit) + " rotations";
        return false;
      }
      // Checked just for the rotation about to be followed, so a bad record from a root outside
      // the walk does not block it.
      if (!KeyRecordSigned(app, *next)) {
        error = "the rotation from " + Short(out.rootId) +
                " is not signed by both the old and the new root";
        return false;
      }
      std::string nextId = KeyId(next->key);
      // Without this, records that rotate A to B and B back to A would go round until the chain
      // limit, with a less helpful error.
      if (std::find(walkedKeys.begin(), walkedKeys.end(), next->key) != walkedKeys.end()) {
        error = "the rotation from " + Short(out.rootId) + " leads back to an earlier root";
        return false;
      }
      RsaKeyPtr nextRoot = ImportPublicKey(next->key.data(), next->key.size());
      if (!nextRoot) return error = "the rotated root does not import", false;
      // The old key is moved away before `root` is overwritten: ArchiveKeys still needs it for
      // archives signed before the rotation.
      out.earlierRoots.push_back(std::move(root));
      root = std::move(nextRoot);
      out.lines.push_back("[Update] Following the key rotation from " + Short(out.rootId) + " to " +
                          Short(nextId) + "\n");
      out.root = next->key;
      out.rootId = nextId;
      out.walked.push_back(nextId);
      walkedKeys.push_back(next->key);
    }
    // Revocations by any root walked: a root that has handed over keeps
    // what it took back.
    for (const KeyRecord& r : records->records) {
      if (r.kind != KeyRecordKind::kRevoke) continue;
      // A revocation naming a signer outside the walk is ignored, but one that names a walked root
      // and does not check refuses the whole chain.
      if (std::find(walkedKeys.begin(), walkedKeys.end(), r.signer) == walkedKeys.end()) continue;
      if (!KeyRecordSigned(app, r)) {
        error = "a revocation by " + Short(r.signerId) + " is not signed by that root";
        return false;
      }
      // Revocations already stored are passed over, so the log line appears only for those new to
      // this folder.
      if (!Has(out.revoked, r.revokedId)) {
        out.lines.push_back("[Update] The key " + Short(r.revokedId) + " is revoked\n");
        out.revoked.push_back(r.revokedId);
      }
    }
  }
  // The final root goes in first, and ReadReleaseWithChain relies on finding it at the front. This
  // comes after the revocations were gathered because the root may itself be among them.
  ChainKey self;
  self.id = out.rootId;
  self.der = out.root;
  self.key = ImportPublicKey(out.root.data(), out.root.size());
  self.root = true;
  self.revoked = Has(out.revoked, self.id);
  out.keys.push_back(std::move(self));
  if (!records) return true;
  // Release keys, delegated by the root the walk ended at; an earlier
  // root's delegations ended with its rotation.
  for (const KeyRecord& r : records->records) {
    if (r.kind != KeyRecordKind::kDelegate || r.signer != out.root) continue;
    if (!KeyRecordSigned(app, r)) {
      error = "a delegation by " + Short(out.rootId) + " is not signed by that root";
      return false;
    }
    ChainKey k;
    k.der = r.key;
    k.id = KeyId(r.key);
    k.key = ImportPublicKey(r.key.data(), r.key.size());
    if (!k.key) return error = "a delegated key does not import", false;
    k.expires = r.expires;
    k.revoked = Has(out.revoked, k.id);
    // `out.keys` already holds the root, so a delegation naming the root's own key adds no second
    // entry. Two delegations of one key, ending at 100 and at 200, leave a single entry that ends
    // at 200, in whichever order they come.
    bool twice = false;
    for (ChainKey& seen : out.keys) {
      if (seen.id == k.id) {
        // A renewed delegation counts with its latest end.
        seen.expires = std::max(seen.expires, k.expires);
        twice = true;
      }
    }
    if (!twice) out.keys.push_back(std::move(k));
  }
  return true;
}

// ---- The release file's signer ------------------------------------------

namespace {

// The key of `chain` that made the release file's signature, found without
// a line for the keys that did not; nullptr when none did or the file has
// no signature line to try (ReadRelease then says what is wrong).
const ChainKey* ReleaseSigner(std::span<const uint8_t> bytes, const KeyChain& chain) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.size() < 2 || text.size() > kReleaseFileLimit || text.back() != '\n') return nullptr;
  // The search starts before the final line feed to find the one that ends the body. For
  // "a\nsignature 0f\n", 15 bytes long, it finds index 1, so `start` is 2 and `line` is the 12
  // bytes "signature 0f".
  size_t start = text.rfind('\n', text.size() - 2);
  start = start == std::string_view::npos ? 0 : start + 1;
  constexpr std::string_view kPrefix = "signature ";
  std::string_view line = text.substr(start, text.size() - 1 - start);
  std::vector<unsigned char> signature;
  // The prefix test must come first: it fails for a line shorter than the prefix, on which the
  // second substr could throw.
  if (line.substr(0, kPrefix.size()) != kPrefix ||
      !ReadLowerHex(line.substr(kPrefix.size()), signature)) {
    return nullptr;
  }
  std::optional<ArchiveDigest> digest = ReleaseBodyDigest(text.substr(0, start));
  if (!digest) return nullptr;
  // Revoked and expired keys are tried as well, so that the caller can name the key it refuses.
  for (const ChainKey& k : chain.keys) {
    if (SignatureMadeWith(signature.data(), signature.size(), *digest, k.key.get())) return &k;
  }
  return nullptr;
}

}  // namespace

bool ReadReleaseWithChain(std::span<const uint8_t> bytes, const KeyChain& chain, int64_t now,
                          Release& out, std::string& signer, std::string& error) {
  const ChainKey* k = ReleaseSigner(bytes, chain);
  // None made it: the root's check says why (not signed by it, cut, too
  // long, no signature line), as with a single key.
  if (!k) k = &chain.keys.front();
  Release release;
  // ReleaseSigner merely picks the key; the file is accepted or refused here. Revocation and
  // expiry are looked at afterwards, so those messages speak of a key whose signature did check.
  if (!ReadRelease(bytes, k->key.get(), release, error)) return false;
  if (k->revoked) {
    error = std::string("it is signed by ") + (k->root ? "the root " : "the release key ") +
            Short(k->id) + ", which is revoked";
    return false;
  }
  // A delegation has already ended at the very second `expires` names. The root is exempt, as its
  // `expires` is no end date.
  if (!k->root && k->expires <= now) {
    error = "it is signed by the release key " + Short(k->id) + ", whose delegation expired at " +
            std::to_string(k->expires);
    return false;
  }
  // `out` and `signer` are set only once all checks have passed, so a refusal leaves the caller's
  // values alone.
  out = std::move(release);
  signer = k->id;
  return true;
}

// ---- Serials -------------------------------------------------------------

int64_t SerialFloor(const UpdateState& state, const KeyChain& chain,
                    const std::string& legacyRootId) {
  std::vector<std::pair<std::string, int64_t>> pins = state.pins;
  if (pins.empty() && state.highestSerial > 0) pins.emplace_back(legacyRootId, state.highestSerial);
  int64_t floor = 0;
  for (const auto& [id, pinned] : pins) {
    for (const ChainKey& k : chain.keys) {
      // With pins A = 12 and B = 15 and B revoked, the floor is 12; with no pin that counts it is
      // 0. Expiry plays no part, so a lapsed key still in the chain keeps its pin.
      if (k.id == id && !k.revoked) floor = std::max(floor, pinned);
    }
  }
  return floor;
}

void PinSerial(UpdateState& state, const KeyChain& chain, const std::string& legacyRootId,
               const std::string& signer, int64_t serial) {
  // Turns the single serial of an older state into a pin first, as SerialFloor does, so that it is
  // kept or dropped by the same rule as the others.
  if (state.pins.empty() && state.highestSerial > 0) {
    state.pins.emplace_back(legacyRootId, state.highestSerial);
  }
  std::vector<std::pair<std::string, int64_t>> kept;
  bool pinned = false;
  for (const auto& [id, value] : state.pins) {
    bool counts = false;
    for (const ChainKey& k : chain.keys) counts = counts || (k.id == id && !k.revoked);
    if (!counts) continue;
    // A pin does not go down: a lower serial by the same signer leaves it as it was.
    int64_t v = id == signer ? std::max(value, serial) : value;
    pinned = pinned || id == signer;
    kept.emplace_back(id, v);
  }
  if (!pinned) kept.emplace_back(signer, serial);
  if (kept.size() > kUpdateStatePinLimit) kept.erase(kept.begin());
  state.pins = std::move(kept);
  // Computed afresh from the pins kept, so it can fall. With A = 40 and B = 12, A rotated away and
  // B signing 13, only B = 13 is left and the highest serial goes from 40 to 13.
  state.highestSerial = 0;
  for (const auto& [id, value] : state.pins)
    state.highestSerial = std::max(state.highestSerial, value);
}

// The pointers are borrowed from `chain`, which must outlive them. Expiry is not looked at, so
// archives signed under a delegation that has since ended stay acceptable.
std::vector<const rsa_key*> ArchiveKeys(const KeyChain& chain) {
  std::vector<const rsa_key*> keys;
  for (const ChainKey& k : chain.keys) {
    if (k.key && !k.revoked) keys.push_back(k.key.get());
  }
  for (const RsaKeyPtr& earlier : chain.earlierRoots) keys.push_back(earlier.get());
  return keys;
}

// ---- Fetching and checking -----------------------------------------------

bool FetchKeyRecords(const std::string& updateUrl, const std::string& appName,
                     std::optional<KeyRecords>& out, std::vector<std::string>& lines,
                     std::string& error) {
  out.reset();
  std::string url = updateUrl + KeyRecordsFileUrlName(appName);
  Fetched fetched = FetchSmall(url, kKeyRecordsFileLimit, "", "");
  // A failed fetch counts as having no records. The walk then stays at the stored root, with the
  // stored revocations still in force.
  if (fetched.status != Fetched::Status::kBody) {
    lines.push_back("[Update] No key records: " + fetched.error + "\n");
    return true;
  }
  KeyRecords records;
  if (!ParseKeyRecords(fetched.body, records, error)) {
    error = "the key records do not read: " + error;
    return false;
  }
  // Keeps key records made for one application from being applied to another.
  if (records.appName != appName) {
    error = "the key records are for " + records.appName + ", not for " + appName;
    return false;
  }
  out = std::move(records);
  return true;
}

namespace {

// The root the walk starts from: the folder's newest one, else the
// bundle's own (recorded as the folder's).
bool StartingTrust(const std::string& masterFolder, std::span<const unsigned char> bundleRoot,
                   StoredTrust& trust, std::string& error) {
  trust = ReadStoredTrust(masterFolder);
  std::string bundleId = KeyId(bundleRoot);
  if (bundleId.empty()) return error = "the bundle's key does not hash", false;
  if (trust.roots.empty()) {
    trust.root.assign(bundleRoot.begin(), bundleRoot.end());
    trust.roots.push_back(bundleId);
    return true;
  }
  // An older bundle passes here as long as its root is recorded; `trust.root` is left alone, so
  // the walk still starts from the newest root. The site is not asked at this point, unlike in
  // RefuseOtherPublisher.
  if (!Has(trust.roots, bundleId)) {
    error = "this bundle's key " + Short(bundleId) + " is not the key of the publisher " +
            Short(trust.roots.front()) +
            " this folder was installed under, nor one it handed over to";
    return false;
  }
  return true;
}

}  // namespace

bool LoadKeyChain(const std::string& masterFolder, const std::string& updateUrl,
                  const std::string& appName, std::span<const unsigned char> bundleRoot,
                  StoredTrust& trust, KeyChain& chain, std::vector<std::string>& lines,
                  std::string& error) {
  if (!StartingTrust(masterFolder, bundleRoot, trust, error)) return false;
  std::optional<KeyRecords> records;
  if (!FetchKeyRecords(updateUrl, appName, records, lines, error)) return false;
  if (!WalkKeyChain(records ? &*records : nullptr, trust.root, trust.revoked, chain, error)) {
    return false;
  }
  lines.insert(lines.end(), chain.lines.begin(), chain.lines.end());
  // Reached only after a successful walk, so a refused chain adds nothing to `trust`.
  RememberChain(trust, chain);
  return true;
}

std::optional<std::string> RefuseOtherPublisher(const std::string& masterFolder,
                                                const std::string& updateUrl,
                                                const std::string& appName,
                                                std::span<const unsigned char> bundleRoot,
                                                bool mayRecord, std::vector<std::string>& lines) {
  StoredTrust trust = ReadStoredTrust(masterFolder);
  std::string bundleId = KeyId(bundleRoot);
  if (bundleId.empty()) return "the bundle's key does not hash";
  if (trust.roots.empty()) {
    if (!mayRecord) return std::nullopt;
    trust.root.assign(bundleRoot.begin(), bundleRoot.end());
    trust.roots.push_back(bundleId);
    // A failed write does not keep the bundle from running; the folder stays without a record, and
    // the next call that may record tries again.
    if (WriteStoredTrust(masterFolder, trust)) {
      lines.push_back("[Trust] This folder's publisher is the key " + Short(bundleId) + "\n");
    }
    return std::nullopt;
  }
  if (Has(trust.roots, bundleId)) return std::nullopt;
  // A bundle made after a rotation this folder has not followed yet: the
  // site's records may lead from the folder's newest root to it.
  if (!updateUrl.empty()) {
    std::optional<KeyRecords> records;
    std::string error;
    KeyChain chain;
    // It is not enough that the records are valid: the walk from the folder's newest root has to
    // pass through this bundle's root.
    if (FetchKeyRecords(updateUrl, appName, records, lines, error) && records &&
        WalkKeyChain(&*records, trust.root, trust.revoked, chain, error) &&
        Has(chain.walked, bundleId)) {
      lines.insert(lines.end(), chain.lines.begin(), chain.lines.end());
      RememberChain(trust, chain);
      if (mayRecord) WriteStoredTrust(masterFolder, trust);
      return std::nullopt;
    }
    // `error` is empty when the site gave no records, which `lines` already tells, or when the
    // walk succeeded without meeting this bundle's root.
    if (!error.empty()) lines.push_back("[Trust] The site's key records: " + error + "\n");
  }
  return "this bundle's key " + Short(bundleId) + " is not the key of the publisher " +
         Short(trust.roots.front()) + " this folder was installed under, nor one it handed over to";
}

}  // namespace qv::update
