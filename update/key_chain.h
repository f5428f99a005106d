// The chain of trust from a bundle's root key to the keys that may sign a
// release file, and what a master folder remembers of it.
//
// A master folder trusts the root it was installed under and every root
// that root handed over to by a valid rotation (key_records.h). It keeps,
// in QVKeys, the newest of them, the IDs of all of them (so that a bundle
// made after a rotation is the same publisher's) and the IDs of revoked
// keys (so that a key file served without the revocation later does not
// bring a key back). QVKeys is read as update state is (ReadMasterFile:
// only a file nobody else may have planted or changed), and written whole.
//
// At a check, the walk starts at the newest trusted root and follows the
// site's rotations, at most kKeyChainLimit of them; it then takes the
// delegations and revocations signed by the root it ended at. The release
// file must be signed by that root or by a release key it delegated that is
// neither revoked nor past its expiry.
//
// The highest serial seen is kept per signing key (UpdateState::pins), and
// only the pins of keys that still count make the floor a release must
// reach: so a key that is rotated away or revoked takes its pin with it,
// and a serial a stolen key signed holds nothing back once the publisher
// has moved on.
//
// Any thread; the functions that fetch block on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "integrity/signature.h"
#include "update/key_records.h"
#include "update/release_file.h"
#include "update/update_state.h"

namespace qv::update {

inline constexpr const char* kTrustFile = "QVKeys";
inline constexpr size_t kTrustFileLimit = 16384;
// Rotations one check follows; a site that needs more is refused.
inline constexpr size_t kKeyChainLimit = 8;
// Root IDs and revoked IDs a master folder keeps (the oldest go first).
inline constexpr size_t kTrustedIdLimit = 64;

struct StoredTrust {
  std::vector<unsigned char> root;   // the newest trusted root's DER; empty: none
  std::vector<std::string> roots;    // every trusted root's ID, the installed one first
  std::vector<std::string> revoked;  // IDs that no longer count
};

// Nothing when the folder has no (trusted) QVKeys.
StoredTrust ReadStoredTrust(const std::string& masterFolder);
// False when it could not be written; the old file then stays.
bool WriteStoredTrust(const std::string& masterFolder, const StoredTrust& trust);

struct ChainKey {
  std::string id;
  std::vector<unsigned char> der;
  RsaKeyPtr key;
  bool root = false;
  int64_t expires = 0;  // a release key's delegation; 0 for the root
  bool revoked = false;
};

struct KeyChain {
  std::vector<unsigned char> root;  // the root the walk ended at
  std::string rootId;
  std::vector<std::string> walked;   // root IDs from the start on, the end last
  std::vector<std::string> revoked;  // the stored revocations and the new ones
  // The root first, then the release keys it delegated (revoked or expired
  // ones too, marked, so that a refusal can say why).
  std::vector<ChainKey> keys;
  // The roots walked before the end: they no longer sign release files,
  // but the archives they signed are still the publisher's.
  std::vector<RsaKeyPtr> earlierRoots;
  std::vector<std::string> lines;  // what the walk learned, each ending in a line feed
};

// Walks `records` (none: the site has no key file) from the root `start`,
// with `revoked` known already. False, with `error`, when a rotation,
// delegation or revocation that the walk needs does not check, when one root
// is rotated to two others, or when the walk would follow more than
// kKeyChainLimit rotations.
bool WalkKeyChain(const KeyRecords* records, std::span<const unsigned char> start,
                  const std::vector<std::string>& revoked, KeyChain& out, std::string& error);

// Reads a release file whose signature is by a key of `chain` that counts
// (the root, or a delegated key neither revoked nor expired at `now`);
// `signer` gets its ID. False with `error` otherwise, naming a revoked or
// expired key that did sign it.
bool ReadReleaseWithChain(std::span<const uint8_t> bytes, const KeyChain& chain, int64_t now,
                          Release& out, std::string& signer, std::string& error);

// The serial a release must not fall below: the highest pin of a key of
// `chain` that is not revoked. A state written before pins were kept holds
// one serial, which is the pin of `legacyRootId` (the root the folder was
// installed under).
int64_t SerialFloor(const UpdateState& state, const KeyChain& chain,
                    const std::string& legacyRootId);

// Pins `serial` on `signer` and drops the pins of keys that no longer
// count; the plain serial becomes the highest pin left (what updaters that
// know no pins read).
void PinSerial(UpdateState& state, const KeyChain& chain, const std::string& legacyRootId,
               const std::string& signer, int64_t serial);

// The keys an archive named by a verified release may be signed with:
// every root walked and every delegated key that is not revoked.
std::vector<const rsa_key*> ArchiveKeys(const KeyChain& chain);

// `trust` after `chain`: the newest root, the roots walked, the revocations.
void RememberChain(StoredTrust& trust, const KeyChain& chain);

// The site's key records below `updateUrl`: none when it has none (any
// failure to fetch one is told in `lines`); false with `error` when it has
// one that does not read.
bool FetchKeyRecords(const std::string& updateUrl, const std::string& appName,
                     std::optional<KeyRecords>& out, std::vector<std::string>& lines,
                     std::string& error);

// The trust of one check: the bundle's root checked against the master
// folder's record (a folder without one records it), the site's key
// records fetched and walked from the newest trusted root. False, with
// `error`, when the bundle is another publisher's or the chain is refused.
// `trust` gets what to write back with WriteStoredTrust.
bool LoadKeyChain(const std::string& masterFolder, const std::string& updateUrl,
                  const std::string& appName, std::span<const unsigned char> bundleRoot,
                  StoredTrust& trust, KeyChain& chain, std::vector<std::string>& lines,
                  std::string& error);

// Whether the bundle whose root is `bundleRoot` may run from and install
// into `masterFolder`: its root is the one the folder recorded, or one that
// root handed over to (told by the stored record, or by the site's key
// records below `updateUrl` when there is one). A folder without a record
// records this root when `mayRecord`. Nothing when it may; else why not.
std::optional<std::string> RefuseOtherPublisher(const std::string& masterFolder,
                                                const std::string& updateUrl,
                                                const std::string& appName,
                                                std::span<const unsigned char> bundleRoot,
                                                bool mayRecord, std::vector<std::string>& lines);

}  // namespace qv::update
