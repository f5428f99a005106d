// packager keys: the chain of trust of an update site. The root key (the
// one whose public half the bundles carry) stays offline and only makes
// records: it delegates release signing to an online key for a while,
// hands over to a new root, or revokes a key. Each record goes into a
// record file; "packager publish --key-records FILE" (or "keys add") puts
// it on the site, where clients follow it.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "integrity/signing.h"
#include "packager/commands/command.h"
#include "packager/site/site_keys.h"
#include "packager/support/command_args.h"
#include "update/key_records.h"
#include "update/release_file.h"

namespace qv::packager {
namespace {

namespace fs = std::filesystem;

// Makes the signed key records of an update site, or merges record files into the one a site
// serves. RunKeys takes the action word, parses the remaining options and checks the application
// name, which goes into the signing, the record files and the site file's name. The add action
// then reads, merges and writes without any private key. The other actions load the root key, fill
// one record, sign it and pass it to AddToRecordFile, which merges it into the output file.
// Signing must come before that merge, and rotate signs in its own branch because it alone needs a
// second key.
constexpr int kDefaultDelegationDays = 90;

constexpr const char* kUsage =
    "packager keys delegate --root ROOT_KEY --release PUBLIC_FILE --app-name NAME --out FILE\n"
    "         [--days N]\n"
    "packager keys rotate --root ROOT_KEY --new-root NEW_ROOT_KEY --app-name NAME --out FILE\n"
    "packager keys revoke --root ROOT_KEY (--revoke PUBLIC_FILE | --revoke-id ID)\n"
    "         --app-name NAME --out FILE\n"
    "packager keys add --site SITE --app-name NAME FILE...\n"
    "\n"
    "Makes the signed records of an update site's chain of trust, each added to the\n"
    "record file FILE (made when missing). The root is the key whose public half your\n"
    "bundles carry (packager wrap --key): keep it offline, and sign publishes with a\n"
    "release key that the root delegates to.\n"
    "  delegate  lets the release key (its public file, from packager keygen) sign\n"
    "            release files for --days days (default 90, 1 to 3650); publish with\n"
    "            --key RELEASE_KEY --key-records FILE\n"
    "  rotate    hands over from ROOT_KEY to NEW_ROOT_KEY, signed by both: clients take\n"
    "            the new root, and what the old one signed no longer counts for them\n"
    "  revoke    says that a key (a release key, a lost one) no longer counts\n"
    "  add       puts record files into SITE/Quvelta-NAME-keys.txt without a publish\n"
    "ROOT_KEY and NEW_ROOT_KEY are private key files; every record names its app.\n"
    "\n"
    "Example:\n"
    "  packager keygen --private release.key --public release.pub\n"
    "  packager keys delegate --root app.key --release release.pub --app-name Hello \\\n"
    "      --out release.keys\n"
    "  packager publish ... --key release.key --key-records release.keys --out site";

int Fail(const std::string& message) {
  return ReportFailure("keys", message);
}

// Adds `record` to the record file `out` and says so.
int AddToRecordFile(const std::string& out, const std::string& app, const update::KeyRecord& record,
                    const char* what) {
  // A read that succeeds but leaves held empty means there is no such file yet, which is no error
  // here; a read that fails stops before anything is written.
  std::optional<update::KeyRecords> held;
  std::string error;
  if (!ReadKeyRecordsFile(out, app, held, error)) return Fail(error);
  // Without an existing file the set starts empty but already names the app, so the first record
  // makes the file.
  update::KeyRecords records = held.value_or(update::KeyRecords{app, {}});
  // The single record is wrapped in a set of its own so that it goes through the same merge as the
  // add action, which may refuse it.
  update::KeyRecords one{app, {record}};
  if (!MergeKeyRecords(records, one, error)) return Fail(error);
  std::error_code ec;
  // A bare name such as release.keys has an empty parent path, and then there is no folder to
  // make.
  fs::path parent = fs::path(out).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (!WriteKeyRecordsFile(out, records, error)) return Fail(error);
  printf("packager keys: wrote %s (%s)\n", out.c_str(), what);
  return 0;
}

// Gives the key as the raw bytes that PublicKeyDer also yields, so callers can compare it with the
// root or take its KeyId. On failure it returns nothing and the reason is in error.
std::optional<std::vector<unsigned char>> PublicFileDer(const std::string& path,
                                                        std::string& error) {
  std::optional<std::string> hex = ReadPublicKeyFile(path, &error);
  if (!hex) return std::nullopt;
  std::vector<unsigned char> der;
  // The decoder gives no message of its own, so the text naming the file is made here.
  if (!update::ReadLowerHex(*hex, der)) {
    error = path + ": the key is not lowercase hex (as packager keygen writes it)";
    return std::nullopt;
  }
  return der;
}

int RunKeys(int argc, char** argv) {
  if (argc < 2)
    return ReportBadUsage("keys", "missing the action: delegate, rotate, revoke, add", kUsage);
  const std::string action = argv[1];
  int status = 0;
  // Parsing starts one word later, so the action stands where the command's name otherwise would:
  // for "keys delegate --root r" the parser sees three words, the first being delegate. The option
  // list is the union for all actions, and each branch below asks for the ones it needs. Only add
  // has room for plain arguments, up to 64 files.
  std::optional<CommandLine> l = CommandLine::Parse("keys", kUsage, argc - 1, argv + 1,
                                                    {{"--root"},
                                                     {"--release"},
                                                     {"--new-root"},
                                                     {"--revoke"},
                                                     {"--revoke-id"},
                                                     {"--app-name"},
                                                     {"--out"},
                                                     {"--days"},
                                                     {"--site"}},
                                                    action == "add" ? 64 : 0, &status);
  if (!l) return status;
  if (int bad = l->RequireAll("keys", kUsage, {{"--app-name", "NAME, the application's"}})) {
    return bad;
  }
  const std::string app = l->Value("--app-name");
  // Checked before any path is built, because the name becomes part of a file name in the site
  // folder: a slash or ".." in it could lead elsewhere.
  if (!update::IsReleaseAppName(app)) {
    return Fail("--app-name '" + app + "' cannot name a release (no '-', '/', '\\' or '..')");
  }
  std::string error;
  if (action == "add") {
    if (int bad =
            l->RequireAll("keys", kUsage, {{"--site", "SITE, the folder the server serves"}})) {
      return bad;
    }
    if (l->Positional().empty()) return ReportBadUsage("keys", "add needs record files", kUsage);
    const std::string path = (fs::path(l->Value("--site")) / update::KeyRecordsFileName(app));
    // As in AddToRecordFile, a site without a record file yet starts from an empty set.
    std::optional<update::KeyRecords> held;
    if (!ReadKeyRecordsFile(path, app, held, error)) return Fail(error);
    update::KeyRecords records = held.value_or(update::KeyRecords{app, {}});
    // Everything is merged in memory and written once after the loop, so a bad third file leaves
    // the site's file as it was, without the first two.
    for (const std::string& file : l->Positional()) {
      std::optional<update::KeyRecords> more;
      if (!ReadKeyRecordsFile(file, app, more, error)) return Fail(error);
      // A missing input is an error here, unlike a missing site file: the user named it and
      // expects its records to be added.
      if (!more) return Fail(file + ": no such record file");
      if (!MergeKeyRecords(records, *more, error)) return Fail(file + ": " + error);
    }
    if (!WriteKeyRecordsFile(path, records, error)) return Fail(error);
    // The count is of all records now in the site's file, not just those added by this run.
    printf("packager keys: wrote %s (%zu records)\n", path.c_str(), records.records.size());
    return 0;
  }
  // Shared by the three signing actions. An unknown action also comes through here and is only
  // turned away by the last else, after the root key has loaded.
  if (int bad = l->RequireAll("keys", kUsage,
                              {{"--root", "ROOT_KEY, the root's private key file"},
                               {"--out", "FILE, the record file to add to"}})) {
    return bad;
  }
  RsaKeyPtr root;
  if (!LoadSigningKey(l->Value("--root"), root, error)) return Fail(error);
  update::KeyRecord record;
  std::string what;
  if (action == "delegate") {
    if (int bad = l->RequireAll("keys", kUsage,
                                {{"--release", "PUBLIC_FILE, the release key's public file"}})) {
      return bad;
    }
    long days = kDefaultDelegationDays;
    if (l->Has("--days")) {
      std::optional<long> parsed = ParseNumber(l->Value("--days"), 1, 3650);
      if (!parsed)
        return Fail("--days needs a number from 1 to 3650, not '" + l->Value("--days") + "'");
      days = *parsed;
    }
    std::optional<std::vector<unsigned char>> der = PublicFileDer(l->Value("--release"), error);
    if (!der) return Fail(error);
    // Compared by key bytes, not by file name, so a copy of the root's public file under another
    // name is caught too.
    if (*der == update::PublicKeyDer(*root)) {
      return Fail("--release is the root itself: delegate to a key of its own (packager keygen)");
    }
    record.kind = update::KeyRecordKind::kDelegate;
    record.key = *der;
    // Seconds since 1970: the default 90 days adds 90 * 86400 = 7776000 seconds to the current
    // time. The limit of 3650 days adds 315360000.
    record.expires = static_cast<int64_t>(time(nullptr)) + days * 86400;
    what = "the delegation of " + update::KeyId(*der).substr(0, 16) + " for " +
           std::to_string(days) + " days";
  } else if (action == "rotate") {
    if (int bad = l->RequireAll(
            "keys", kUsage, {{"--new-root", "NEW_ROOT_KEY, the new root's private key file"}})) {
      return bad;
    }
    RsaKeyPtr next;
    if (!LoadSigningKey(l->Value("--new-root"), next, error)) return Fail(error);
    if (update::PublicKeyDer(*next) == update::PublicKeyDer(*root)) {
      return Fail("--new-root is --root again: make a new key first (packager keygen)");
    }
    record.kind = update::KeyRecordKind::kRotate;
    // Both keys are passed, so the old and the new root sign. This branch has not set record.key,
    // and the message below reads it, so signing has to stay ahead of that message.
    if (!update::SignKeyRecord(app, record, *root, next.get(), error)) return Fail(error);
    // Returns directly, since the shared signing at the end passes no second key. The temporary
    // text behind c_str() lives until the call has returned.
    return AddToRecordFile(l->Value("--out"), app, record,
                           ("the rotation to " + update::KeyId(record.key).substr(0, 16)).c_str());
  } else if (action == "revoke") {
    record.kind = update::KeyRecordKind::kRevoke;
    // When both options are given, --revoke wins and --revoke-id is not looked at.
    if (l->Has("--revoke")) {
      std::optional<std::vector<unsigned char>> der = PublicFileDer(l->Value("--revoke"), error);
      if (!der) return Fail(error);
      record.revokedId = update::KeyId(*der);
    } else if (l->Has("--revoke-id")) {
      record.revokedId = l->Value("--revoke-id");
      // The decoded bytes are not used; decoding only proves that the typed ID is lowercase hex.
      // The length is tested first, as valid hex of the wrong length is no key ID either.
      std::vector<unsigned char> bytes;
      if (record.revokedId.size() != update::kKeyIdDigits ||
          !update::ReadLowerHex(record.revokedId, bytes)) {
        return Fail("--revoke-id needs a key ID: " + std::to_string(update::kKeyIdDigits) +
                    " lowercase hex digits, as the updater's log names keys");
      }
    } else {
      return ReportBadUsage("keys", "revoke needs --revoke PUBLIC_FILE or --revoke-id ID", kUsage);
    }
    // Done on the ID, after both ways of giving it, so the root is recognised whether it came as a
    // file or as digits.
    if (record.revokedId == update::KeyId(update::PublicKeyDer(*root))) {
      return Fail(
          "a root cannot revoke itself: rotate to a new root instead (packager keys rotate)");
    }
    what = "the revocation of " + record.revokedId.substr(0, 16);
  } else {
    return ReportBadUsage("keys", "unknown action '" + action + "'", kUsage);
  }
  // Delegations and revocations carry the root's signature alone, hence the null second key.
  if (!update::SignKeyRecord(app, record, *root, nullptr, error)) return Fail(error);
  return AddToRecordFile(l->Value("--out"), app, record, what.c_str());
}

}  // namespace

// Ties the word "keys" to its usage text, its one-line summary and RunKeys.
QV_PACKAGER_COMMAND(keys, "keys", kUsage,
                    "make the records of a site's chain of trust: delegate, rotate, revoke",
                    &RunKeys);

}  // namespace qv::packager
