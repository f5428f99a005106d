/*
 * Writes and reads the signed text that lists a release's deltas. Reading goes from the outside
 * in: the size and the last line are checked, then the signature over everything before that line,
 * and only then are the records parsed. Writing builds the body and passes it through the same
 * parser, so the writer cannot produce a body the reader would refuse. The functions share no
 * state, and failures come back through the error string.
 */
#include "update/delta_list.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "common/helpers.h"

namespace qv::update {

namespace {

constexpr std::string_view kMagicLine = "Quvelta-Deltas 1";
constexpr std::string_view kSignaturePrefix = "signature ";
constexpr size_t kLineLimit = 1024;

// The result has at least one field, even for an empty line, so f[0] is valid for the caller. Two
// blanks in a row give an empty field between them, which later checks see as a field of its own.
std::vector<std::string_view> SplitBlanks(std::string_view line) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t blank = line.find(' ', start);
    out.push_back(line.substr(start, blank == std::string_view::npos ? blank : blank - start));
    if (blank == std::string_view::npos) return out;
    start = blank + 1;
  }
}

bool ReadDigest(std::string_view hex, ArchiveDigest& out) {
  if (hex.size() != 2 * out.size()) return false;
  for (char c : hex) {
    // Uppercase is refused, so a digest has one accepted spelling.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // HexToBytes keeps the buffer's last byte free.
  std::vector<uint8_t> bytes(out.size() + 1);
  if (HexToBytes(bytes, hex) != static_cast<int>(out.size())) return false;
  std::copy(bytes.begin(), bytes.begin() + static_cast<long>(out.size()), out.begin());
  return true;
}

// One "delta ..." record's fields after "delta".
bool ParseDelta(const std::vector<std::string_view>& f, const std::string& app, DeltaEntry& e) {
  // `at` is the index of the from-version: 2 for the application, whose name is not in the record,
  // and 3 for the named roles.
  size_t at = 1;
  if (f.size() < 2) return false;
  if (f[1] == "application") {
    e.role = ReleaseRole::kApplication;
    e.name = app;
    at = 2;
  } else if (f[1] == "component" || f[1] == "runtime") {
    e.role = f[1] == "component" ? ReleaseRole::kComponent : ReleaseRole::kRuntime;
    if (f.size() < 3 || !IsReleaseName(f[2], false)) return false;
    e.name = std::string(f[2]);
    at = 3;
  } else {
    return false;
  }
  // Five fields follow from there (from, to, length, digest, file), so an application record has
  // exactly 7 fields and the others 8; an extra or absent one is refused before any is indexed.
  if (f.size() != at + 5) return false;
  e.file = std::string(f[at + 4]);
  // The order matters: the versions are compared after both have been read.
  return ReadReleaseNumber(f[at], e.fromVersion) && ReadReleaseNumber(f[at + 1], e.toVersion) &&
         e.fromVersion < e.toVersion && ReadReleaseNumber(f[at + 2], e.length) &&
         ReadDigest(f[at + 3], e.digest) && IsReleaseName(f[at + 4], true);
}

}  // namespace

std::string DeltaListFileName(std::string_view appName) {
  return "Quvelta-" + std::string(appName) + "-deltas.txt";
}

std::string DeltaListUrlName(std::string_view appName) {
  // The release file's URL name with its suffix swapped: the same escaping.
  std::string name = ReleaseFileUrlName(appName);
  // The suffix is cut by length without being compared, so it has to stay equal to the ending
  // ReleaseFileUrlName gives.
  constexpr std::string_view kReleaseSuffix = "-release.txt";
  return name.substr(0, name.size() - kReleaseSuffix.size()) + "-deltas.txt";
}

// The pointer leads into `entries` and is valid until that vector changes or the list is
// destroyed. A parsed list has at most one match, as it holds one delta per role, name and
// from-version.
const DeltaEntry* DeltaList::Find(ReleaseRole role, const std::string& name, int64_t from,
                                  int64_t to) const {
  for (const DeltaEntry& e : entries) {
    if (e.role == role && e.name == name && e.fromVersion == from && e.toVersion == to) return &e;
  }
  return nullptr;
}

std::string DeltaListBody(const DeltaList& list, std::string& error) {
  if (!IsReleaseAppName(list.appName)) return error = "the application name is not allowed", "";
  std::string body = std::string(kMagicLine) + "\napp " + list.appName + "\nserial " +
                     std::to_string(list.serial) + "\n";
  for (const DeltaEntry& e : list.entries) {
    body += std::string("delta ") + RoleName(e.role);
    // The application's name is left out because the parser fills it in from the "app" line.
    if (e.role != ReleaseRole::kApplication) body += " " + e.name;
    body += " " + std::to_string(e.fromVersion) + " " + std::to_string(e.toVersion) + " " +
            std::to_string(e.length) + " " + BytesToHex(e.digest) + " " + e.file + "\n";
  }
  DeltaList back;
  // Reading the body back applies the parser's limits here too: a bad file name, a repeated base
  // version or a 65th delta fails before anything is signed.
  if (!ParseDeltaListBody(body, back, error)) return "";
  return body;
}

bool ParseDeltaListBody(std::string_view body, DeltaList& out, std::string& error) {
  out = DeltaList{};
  // The to-version is not part of the key, so deltas 5 to 7 and 6 to 7 may stand together, but 5
  // to 7 and 5 to 8 may not.
  std::set<std::tuple<ReleaseRole, std::string, int64_t>> seen;
  int number = 0;
  while (!body.empty()) {
    ++number;
    size_t end = body.find('\n');
    std::string where = "line " + std::to_string(number) + ": ";
    if (end == std::string_view::npos) return error = where + "no line feed", false;
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end + 1);
    if (line.size() > kLineLimit) return error = where + "too long", false;
    for (char c : line) {
      // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
      // unsigned they fail the second. Tabs and carriage returns are refused as well.
      if (c < 0x20 || c > 0x7e) return error = where + "a byte that is not printable ASCII", false;
    }
    // The first three lines are known by position alone; from the fourth on each line must be a
    // delta record, which can rely on out.appName being set.
    if (number == 1) {
      if (line != kMagicLine) return error = where + "not a delta list of version 1", false;
    } else if (number == 2) {
      if (line.substr(0, 4) != "app " || !IsReleaseAppName(line.substr(4))) {
        return error = where + "no application name", false;
      }
      out.appName = std::string(line.substr(4));
    } else if (number == 3) {
      if (line.substr(0, 7) != "serial " || !ReadReleaseNumber(line.substr(7), out.serial)) {
        return error = where + "no serial", false;
      }
    } else {
      std::vector<std::string_view> f = SplitBlanks(line);
      DeltaEntry e;
      if (f[0] != "delta" || !ParseDelta(f, out.appName, e)) {
        return error = where + "not a delta record", false;
      }
      if (!seen.insert({e.role, e.name, e.fromVersion}).second) {
        return error = where + "a second delta from the same version", false;
      }
      // Tested before the push, so the 64th record is accepted and the 65th refused.
      if (out.entries.size() == kDeltaListEntryLimit)
        return error = where + "too many deltas", false;
      out.entries.push_back(std::move(e));
    }
  }
  // Three header lines with no delta after them are a valid, empty list.
  if (number < 3) return error = "the delta list is cut", false;
  return true;
}

bool ReadDeltaList(std::span<const uint8_t> bytes, const rsa_key* key, DeltaList& out,
                   std::string& error) {
  out = DeltaList{};
  if (bytes.size() > kDeltaListLimit) return error = "the delta list is too long", false;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The size test also keeps the size - 2 below from wrapping around.
  if (text.size() < 2 || text.back() != '\n') return error = "the delta list is cut", false;
  // The search starts before the closing line feed and so finds the one ending the body. For
  // "a\nsignature ff\n" (15 bytes) it finds index 1: the body is the first 2 bytes, its line feed
  // included, and the signature line the 12 from index 2.
  size_t last = text.rfind('\n', text.size() - 2);
  size_t start = last == std::string_view::npos ? 0 : last + 1;
  std::string_view body = text.substr(0, start);
  std::string_view line = text.substr(start, text.size() - 1 - start);
  if (line.substr(0, kSignaturePrefix.size()) != kSignaturePrefix) {
    return error = "the delta list does not end with its signature", false;
  }
  std::string_view hex = line.substr(kSignaturePrefix.size());
  // One byte more than the signature needs, for HexToBytes; it is dropped again below so that
  // size() is the signature's true length.
  std::vector<uint8_t> signature(hex.size() / 2 + 1);
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2048 ||
      hex.find_first_not_of("0123456789abcdef") != std::string_view::npos ||
      HexToBytes(signature, hex) != static_cast<int>(hex.size() / 2)) {
    return error = "the delta list's signature is not lowercase hex", false;
  }
  signature.pop_back();
  std::optional<ArchiveDigest> digest = ReleaseBodyDigest(body);
  if (!key || !digest ||
      !VerifyArchiveSignature(signature.data(), signature.size(), *digest, key)) {
    return error = "the delta list's signature is not valid for the key", false;
  }
  // Reached only once the signature has held, so the parser sees just the signed bytes. If it
  // fails, `out` may hold the records read so far and must not be used.
  return ParseDeltaListBody(body, out, error);
}

}  // namespace qv::update
