/*
 * Turns a Release into signed text and back. On the way out ReleaseBody makes the text,
 * ReleaseBodyDigest gives the digest to sign, and ReleaseText appends the signature line. On the
 * way in ReadRelease splits off the last line, verifies it over the bytes before it, and only then
 * hands those to ParseReleaseBody, which walks them with one LineReader and passes records to
 * ParseEntry and RolloutReader. ReleaseBody parses its own text before returning it, so the
 * parser's rules bind both directions.
 */
#include "update/release_file.h"
#include "common/layout.h"

#include <array>
#include <charconv>

#include "common/helpers.h"
#include "update/record_text.h"

namespace qv::update {

namespace {

constexpr std::string_view kMagic = "Quvelta-Release";
constexpr std::string_view kSignatureKey = "signature";
constexpr size_t kDigestHexDigits = 2 * std::tuple_size_v<ArchiveDigest>;

const char kHex[] = "0123456789abcdef";

// High half first, the order ReadHex expects: the byte 0x4f becomes "4f".
std::string Hex(std::span<const unsigned char> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

// 1 to 18 digits, no leading zero but "0" itself.
bool ReadNumber(std::string_view text, int64_t& out) {
  if (text.empty() || text.size() > kReleaseNumberDigits) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // The result needs no check: the text is all digits by now, and 18 of them reach at most
  // 999999999999999999, below int64_t's maximum of about 9.2e18.
  std::from_chars(text.data(), text.data() + text.size(), out);
  return true;
}

// Leaves out '-', which callers add where they allow it: file names, mirror URLs and the unescaped
// part of ReleaseFileUrlName.
bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '+' || c == '~';
}

// Walks a text from front to back: `rest` is what is still unread, and `number` counts the lines
// tried, from 1, for the messages. The lines handed out are views into that text and live only as
// long as it does.
struct LineReader {
  std::string_view rest;
  int number = 0;

  // The next line without its line feed; false at the end, or (with
  // `error`) when the line has no line feed, is too long or holds a byte
  // outside printable ASCII.
  bool Next(std::string_view& line, size_t limit, std::string& error) {
    // The plain end leaves `error` as it was; a broken line sets it. Callers tell the two apart by
    // that alone.
    if (rest.empty()) return false;
    ++number;
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      error = "line " + std::to_string(number) + " has no line feed";
      return false;
    }
    // `end` is also the line's length, as the search began at the front of `rest`. A line of
    // exactly `limit` bytes passes.
    if (end > limit) {
      error = "line " + std::to_string(number) + " is longer than " + std::to_string(limit);
      return false;
    }
    line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    for (char c : line) {
      // Where char is signed, a byte from 0x80 up is negative and fails the first test; where it
      // is unsigned, the second catches it. Tabs and carriage returns fall below 0x20.
      if (c < 0x20 || c > 0x7e) {
        error = "line " + std::to_string(number) + " holds a byte that is not printable ASCII";
        return false;
      }
    }
    return true;
  }
};

std::string Where(int line, const char* what) {
  return "line " + std::to_string(line) + ": " + what;
}

// Fills `e` from one archive record whose role word, f[0], the caller has already matched. The
// application record carries no name, as the app line gave it, so `at`, the index of the version
// field, is 1 there and 2 for the other roles.
bool ParseEntry(ReleaseRole role, const std::vector<std::string_view>& f, const std::string& app,
                ReleaseEntry& e, int line, std::string& error) {
  size_t at = 1;
  e.role = role;
  if (role == ReleaseRole::kApplication) {
    e.name = app;
    // `f` counts the role word too, hence 6 parts for 5 fields. The comma operator stores the
    // message first and then yields false as the return value, here and in the returns like it
    // below.
    if (f.size() != 6) return error = Where(line, "the application record needs 5 fields"), false;
  } else {
    if (f.size() != 7) return error = Where(line, "the record needs 6 fields"), false;
    if (!IsReleaseName(f[1], false)) return error = Where(line, "the name is not allowed"), false;
    e.name = std::string(f[1]);
    at = 2;
  }
  if (!ReadNumber(f[at], e.version)) return error = Where(line, "the version is no number"), false;
  if (!ReadNumber(f[at + 1], e.minVersion)) {
    return error = Where(line, "the oldest version is no number"), false;
  }
  if (e.minVersion > e.version) {
    return error = Where(line, "the oldest version is above the version"), false;
  }
  if (!ReadNumber(f[at + 2], e.length) || e.length == 0) {
    return error = Where(line, "the length is not a number above 0"), false;
  }
  std::vector<unsigned char> digest;
  // The exact length matters beyond the format: ReadHex accepts any even number of digits, and a
  // longer digest would make the copy below run past the end of the fixed array.
  if (f[at + 3].size() != kDigestHexDigits || !ReadHex(f[at + 3], digest)) {
    return error = Where(line, "the digest is not 128 lowercase hex digits"), false;
  }
  std::copy(digest.begin(), digest.end(), e.digest.begin());
  if (!IsReleaseName(f[at + 4], true)) {
    return error = Where(line, "the archive's file name is not allowed"), false;
  }
  e.file = std::string(f[at + 4]);
  return true;
}

// --- Roll-out records (format 3) ---------------------------------------------

std::string RolloutRecords(const ReleaseRollout& rollout) {
  std::string text;
  for (ReleaseRole role :
       {ReleaseRole::kApplication, ReleaseRole::kComponent, ReleaseRole::kRuntime}) {
    int share = rollout.ShareOf(role);
    // 100 is the default and gets no line; the parser refuses a share record above 99, so writing
    // it would make the text unreadable.
    if (share < 100)
      text += std::string("share ") + RoleName(role) + " " + std::to_string(share) + "\n";
  }
  for (int64_t version : rollout.pulled) text += "pulled " + std::to_string(version) + "\n";
  if (rollout.critical > 0) text += "critical " + std::to_string(rollout.critical) + "\n";
  return text;
}

// Reads the roll-out records in their order: the shares, then the pulled
// versions, then the critical floor.
struct RolloutReader {
  // ParseReleaseBody reads this as well: above 0 it accepts no further archive record, and 0 at
  // the end means that a version 3 file has no roll-out record.
  int stage = 0;  // 0: none yet; 1 share, 2 pulled, 3 critical: the last one read
  int lastShareRole = -1;

  // To be asked before Read, which takes any key other than "share" and "pulled" for "critical".
  static bool Names(std::string_view key) {
    return key == "share" || key == "pulled" || key == "critical";
  }

  bool Read(const std::vector<std::string_view>& f, Release& out, int line, std::string& error) {
    ReleaseRollout& r = out.rollout;
    int record = f[0] == "share" ? 1 : f[0] == "pulled" ? 2 : 3;
    // Share and pulled may repeat, so an equal stage passes for them and their own order is
    // checked below; a second critical is refused here. A share (1) after a pulled record (2)
    // fails the first half.
    if (record < stage || (record == stage && record == 3)) {
      return error = Where(line, "the roll-out records are out of order or twice"), false;
    }
    stage = record;
    if (record == 1) {
      int64_t share = 0;
      if (f.size() != 3 || !ReadNumber(f[2], share) || share > 99) {
        return error = Where(line, "a share record needs a role and a share of 0 to 99"), false;
      }
      int role = -1;
      for (ReleaseRole each :
           {ReleaseRole::kApplication, ReleaseRole::kComponent, ReleaseRole::kRuntime}) {
        if (f[1] == RoleName(each)) role = static_cast<int>(each);
      }
      // -1 is left when the word matched no role, and must be tested before the cast. A share for
      // a role without an archive record is refused as well.
      if (role < 0 || !out.Find(static_cast<ReleaseRole>(role))) {
        return error = Where(line, "the share names no archive of the file"), false;
      }
      // Strictly rising roles refuse a wrong order and a repeat in one test: application then
      // runtime passes, runtime then component does not.
      if (role <= lastShareRole) {
        return error = Where(line, "the shares are out of order or twice"), false;
      }
      lastShareRole = role;
      r.share[role] = static_cast<int>(share);
      return true;
    }
    int64_t version = 0;
    if (f.size() != 2 || !ReadNumber(f[1], version) || version == 0) {
      return error = Where(line, "the version is not a number above 0"), false;
    }
    // Not null here, though untested: ParseReleaseBody calls Read only after an archive record,
    // and the first of those must be the application's. Loosening either rule there would break
    // the uses below.
    const ReleaseEntry* app = out.Find(ReleaseRole::kApplication);
    if (record == 2) {
      // Because the list is kept ascending, comparing with its last element finds every repeat
      // too.
      if (!r.pulled.empty() && version <= r.pulled.back()) {
        return error = Where(line, "the pulled versions are out of order or twice"), false;
      }
      if (r.pulled.size() == kReleasePulledLimit) {
        return error = Where(line, "more pulled versions than the file may name"), false;
      }
      if (version == app->version) {
        return error = Where(line, "the application's own version is pulled"), false;
      }
      r.pulled.push_back(version);
      return true;
    }
    // The floor may equal the offered version, and then every older installation must update. A
    // higher floor could not be met by the version this file offers.
    if (version > app->version) {
      return error = Where(line, "the critical version is above the application's"), false;
    }
    r.critical = version;
    return true;
  }
};

}  // namespace

// Decides whether ReleaseBody writes format 3. The defaults (three shares of 100, nothing pulled,
// critical 0) give false, which keeps a release without roll-out records in an older format.
bool ReleaseRollout::Used() const {
  return share[0] < 100 || share[1] < 100 || share[2] < 100 || !pulled.empty() || critical > 0;
}

std::string ReleaseFileName(std::string_view appName) {
  return layout::MasterFolderName(appName) + "-release.txt";
}

std::string ReleaseFileUrlName(std::string_view appName) {
  std::string name;
  for (char c : ReleaseFileName(appName)) {
    if (IsNameByte(c) || c == '-') {
      name.push_back(c);
    } else {
      // Made unsigned before the shift: a negative char would give a negative index into the
      // digits. A blank, 0x20, becomes "%20".
      unsigned char b = static_cast<unsigned char>(c);
      name.push_back('%');
      name.push_back("0123456789ABCDEF"[b >> 4]);
      name.push_back("0123456789ABCDEF"[b & 15]);
    }
  }
  return name;
}

bool ReadReleaseNumber(std::string_view text, int64_t& out) {
  return ReadNumber(text, out);
}

const char* RoleName(ReleaseRole role) {
  switch (role) {
    case ReleaseRole::kApplication:
      return "application";
    case ReleaseRole::kComponent:
      return "component";
    case ReleaseRole::kRuntime:
      return "runtime";
  }
  return "";
}

// A parsed release has at most one entry for a role. The pointer goes into `entries` and does not
// survive a change to that vector.
const ReleaseEntry* Release::Find(ReleaseRole role) const {
  for (const ReleaseEntry& e : entries) {
    if (e.role == role) return &e;
  }
  return nullptr;
}

bool IsReleaseName(std::string_view name, bool isFileName) {
  // The empty test must precede name[0]. Refusing a leading dot also refuses "." and "..", whose
  // bytes the loop below would accept.
  if (name.empty() || name.size() > kReleaseNameLimit || name[0] == '.') return false;
  for (char c : name) {
    if (!IsNameByte(c) && !(isFileName && c == '-')) return false;
  }
  return IsSafePathField(name);
}

bool IsReleaseMirrorUrl(std::string_view url) {
  // The closing '/' is required because ArchiveUrls appends the file name with nothing between.
  if (url.size() > kReleaseMirrorUrlLimit || url.empty() || url.back() != '/') return false;
  std::string_view rest;
  // The scheme is matched in lower case only. substr stops at the end of a shorter text, so a
  // short URL just fails to match.
  if (url.substr(0, 7) == "http://") {
    rest = url.substr(7);
  } else if (url.substr(0, 8) == "https://") {
    rest = url.substr(8);
  } else {
    return false;
  }
  // A host before the path's first '/'.
  if (rest.empty() || rest[0] == '/' || rest[0] == ':') return false;
  // The colon admits a port and the brackets an IPv6 host. '@', '?' and '#' are not on the list,
  // which is what keeps out user names, queries and fragments.
  for (char c : rest) {
    bool allowed =
        IsNameByte(c) || c == '-' || c == ':' || c == '/' || c == '[' || c == ']' || c == '%';
    if (!allowed) return false;
  }
  return true;
}

std::vector<std::string> ArchiveUrls(const Release& release, const ReleaseEntry& entry,
                                     const std::string& updateUrl) {
  // Joined as they are, so `updateUrl` must bring its own closing '/'.
  std::vector<std::string> urls{updateUrl + entry.file};
  for (const std::string& mirror : release.mirrors) {
    if (mirror != updateUrl) urls.push_back(mirror + entry.file);
  }
  return urls;
}

bool IsReleaseAppName(std::string_view name) {
  if (name.empty() || name.size() > kReleaseNameLimit) return false;
  // Blanks inside are fine: the parser takes the whole rest of the app line as the name and does
  // not split it with Fields.
  if (name.front() == ' ' || name.back() == ' ') return false;
  for (char c : name) {
    if (c < 0x20 || c > 0x7e || c == '-') return false;
  }
  return IsSafePathField(name) && name != ".";
}

std::string ReleaseBody(const Release& r, std::string& error) {
  // A failed check does not end the function: each one overwrites `error`, the last one found is
  // reported, and the text built meanwhile is dropped.
  error.clear();
  if (!IsReleaseAppName(r.appName))
    error = "the application name '" + r.appName + "' is not allowed";
  if (r.serial < 0 || r.expires < 0) error = "the serial and the expiry may not be negative";
  if (r.entries.empty() || r.entries[0].role != ReleaseRole::kApplication) {
    error = "the application's entry must come first";
  }
  if (r.mirrors.size() > kReleaseMirrorLimit) {
    error = "more than " + std::to_string(kReleaseMirrorLimit) + " mirrors";
  }
  // The lowest version that holds the records; roll-out is asked first because version 3 takes
  // mirrors too. Two mirrors and a share of 50 give 3, the mirrors alone 2, neither 1. The
  // release's own formatVersion is not consulted.
  int format = r.rollout.Used()    ? kReleaseRolloutFormatVersion
               : r.mirrors.empty() ? kReleaseFormatVersion
                                   : kReleaseMirrorFormatVersion;
  std::string text = std::string(kMagic) + " " + std::to_string(format) + "\n";
  text += "app " + r.appName + "\n";
  text += "serial " + std::to_string(r.serial) + "\n";
  text += "expires " + std::to_string(r.expires) + "\n";
  for (const std::string& mirror : r.mirrors) {
    if (!IsReleaseMirrorUrl(mirror)) error = "the mirror URL '" + mirror + "' is not allowed";
    text += "mirror " + mirror + "\n";
  }
  int lastRole = -1;
  for (const ReleaseEntry& e : r.entries) {
    if (static_cast<int>(e.role) <= lastRole) error = "the entries are out of order or twice";
    lastRole = static_cast<int>(e.role);
    // The application entry's name is neither checked nor written: the app line holds it, and the
    // parser copies it from there.
    if (e.role != ReleaseRole::kApplication && !IsReleaseName(e.name, false)) {
      error = "the name '" + e.name + "' is not allowed";
    }
    if (!IsReleaseName(e.file, true)) error = "the file name '" + e.file + "' is not allowed";
    // A minimum of at least 0 and at most the version also rules out a negative version.
    if (e.minVersion < 0 || e.minVersion > e.version || e.length <= 0) {
      error = std::string("the numbers of the ") + RoleName(e.role) + " are out of range";
    }
    text += RoleName(e.role);
    if (e.role != ReleaseRole::kApplication) text += " " + e.name;
    text += " " + std::to_string(e.version) + " " + std::to_string(e.minVersion) + " " +
            std::to_string(e.length) + " " + Hex(e.digest) + " " + e.file + "\n";
  }
  for (int share : r.rollout.share) {
    if (share < 0 || share > 100) error = "a share is not 0 to 100";
  }
  text += RolloutRecords(r.rollout);
  if (!error.empty()) return "";
  // Reading the text back applies the parser's rules that are not tested above: at most 18 digits,
  // no mirror twice, pulled versions ascending, shares only for roles with an archive. A version
  // of 19 digits, for example, fails here.
  Release back;
  if (!ParseReleaseBody(text, back, error)) return "";
  return text;
}

// ReadRelease hashes the received body through this, so a signer must pass exactly ReleaseBody's
// text, its last line feed included; one byte more or less gives another digest.
std::optional<ArchiveDigest> ReleaseBodyDigest(std::string_view body) {
  hash_state state;
  if (!InitArchiveHash(state) || !UpdateArchiveHash(state, body.data(), body.size())) {
    return std::nullopt;
  }
  return FinishArchiveHash(state);
}

// `body` must end with its line feed, as ReleaseBody leaves it. Otherwise the signature would be
// glued to the last record and ReadRelease would not find it at the start of a line.
std::string ReleaseText(std::string_view body, std::span<const unsigned char> signature) {
  return std::string(body) + std::string(kSignatureKey) + " " + Hex(signature) + "\n";
}

// Takes the four opening records through `expect`, then the rest in a loop, where `lastRole` and
// `rollout.stage` enforce the order mirrors, archives, roll-out. After false, `out` may hold the
// records read so far and must not be used.
bool ParseReleaseBody(std::string_view body, Release& out, std::string& error) {
  out = Release{};
  LineReader reader{body};
  std::string_view line;
  auto expect = [&](std::string_view key, std::string_view& value) {
    if (!reader.Next(line, kReleaseLineLimit, error)) {
      if (error.empty()) error = "the file ends before its " + std::string(key) + " record";
      return false;
    }
    // The size test keeps line[key.size()] in bounds and refuses a key alone. "app " with nothing
    // after it passes with an empty value, which the caller's own check then refuses.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ' ') {
      error =
          "line " + std::to_string(reader.number) + " is not the " + std::string(key) + " record";
      return false;
    }
    value = line.substr(key.size() + 1);
    return true;
  };
  // Has to come before the first `expect`: a message left from earlier would make the plain end of
  // the body look like a broken line.
  error.clear();
  std::string_view value;
  if (!expect(kMagic, value)) return false;
  int64_t format = 0;
  if (!ReadNumber(value, format)) return error = Where(1, "the format version is no number"), false;
  if (format < kReleaseFormatVersion || format > kReleaseNewestFormatVersion) {
    error = "format version " + std::string(value) + " is not read here (only " +
            std::to_string(kReleaseFormatVersion) + " to " +
            std::to_string(kReleaseNewestFormatVersion) + ")";
    return false;
  }
  out.formatVersion = static_cast<int>(format);
  if (!expect("app", value)) return false;
  if (!IsReleaseAppName(value))
    return error = Where(2, "the application name is not allowed"), false;
  out.appName = std::string(value);
  // The serial and the expiry are stored, not judged: neither this nor ReadRelease compares them
  // with a clock or an earlier file, so a caller that cares must do so.
  if (!expect("serial", value)) return false;
  if (!ReadNumber(value, out.serial)) return error = Where(3, "the serial is no number"), false;
  if (!expect("expires", value)) return false;
  if (!ReadNumber(value, out.expires)) return error = Where(4, "the expiry is no number"), false;
  // -1 means that no archive record has been read yet; mirrors are allowed only then, and roll-out
  // records only after it.
  int lastRole = -1;
  RolloutReader rollout;
  while (reader.Next(line, kReleaseLineLimit, error)) {
    // Fields returns at least one field, so f[0] exists even for a blank line, whose empty key is
    // refused further down.
    std::vector<std::string_view> f = Fields(line);
    if (f[0] == "mirror") {
      // Before the entries, only in the version that has them.
      if (out.formatVersion < kReleaseMirrorFormatVersion) {
        return error = Where(reader.number, "a mirror record needs format version 2"), false;
      }
      if (lastRole >= 0) {
        return error = Where(reader.number, "the mirror records come before the archives"), false;
      }
      if (f.size() != 2 || !IsReleaseMirrorUrl(f[1])) {
        return error = Where(reader.number, "the mirror URL is not allowed"), false;
      }
      if (out.mirrors.size() == kReleaseMirrorLimit) {
        return error = Where(reader.number, "more mirrors than the file may name"), false;
      }
      for (const std::string& seen : out.mirrors) {
        if (seen == f[1]) return error = Where(reader.number, "the mirror is named twice"), false;
      }
      out.mirrors.emplace_back(f[1]);
      continue;
    }
    if (RolloutReader::Names(f[0])) {
      if (out.formatVersion < kReleaseRolloutFormatVersion) {
        return error = Where(reader.number, "a roll-out record needs format version 3"), false;
      }
      if (lastRole < 0) {
        return error = Where(reader.number, "the roll-out records come after the archives"), false;
      }
      if (!rollout.Read(f, out, reader.number, error)) return false;
      continue;
    }
    // The shares were checked against the archives read so far, so none may be added after them.
    if (rollout.stage > 0) {
      return error = Where(reader.number, "the archives come before the roll-out records"), false;
    }
    ReleaseRole role;
    if (f[0] == "application") {
      role = ReleaseRole::kApplication;
    } else if (f[0] == "component") {
      role = ReleaseRole::kComponent;
    } else if (f[0] == "runtime") {
      role = ReleaseRole::kRuntime;
    } else {
      return error = Where(reader.number, "unknown record"), false;
    }
    // The second half demands the application first; without it a component, role 1, would pass
    // for being above -1.
    if (static_cast<int>(role) <= lastRole || (lastRole < 0 && role != ReleaseRole::kApplication)) {
      return error = Where(reader.number, "the records are out of order or twice"), false;
    }
    lastRole = static_cast<int>(role);
    ReleaseEntry e;
    if (!ParseEntry(role, f, out.appName, e, reader.number, error)) return false;
    out.entries.push_back(std::move(e));
  }
  // A broken line ends the loop just as the end of the body does. Without this test the records
  // before it would pass for the whole release.
  if (!error.empty()) return false;
  if (out.entries.empty()) return error = "the file names no application archive", false;
  if (out.formatVersion == kReleaseMirrorFormatVersion && out.mirrors.empty()) {
    // One text per release: a file without mirrors is version 1.
    return error = "a version 2 file names no mirror", false;
  }
  // The same rule for version 3, which must have a record that needs it. Mirrors do not count, but
  // a version 3 file may have them.
  if (out.formatVersion == kReleaseRolloutFormatVersion && rollout.stage == 0) {
    return error = "a version 3 file names no roll-out record", false;
  }
  return true;
}

bool ReadRelease(std::span<const uint8_t> bytes, const rsa_key* key, Release& out,
                 std::string& error) {
  // Emptied first, so that a refusal before the parse leaves no earlier release in `out`.
  out = Release{};
  if (bytes.size() > kReleaseFileLimit) {
    error = "the release file is longer than " + std::to_string(kReleaseFileLimit) + " bytes";
    return false;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The signature line is the last one; the body is everything before it.
  if (text.empty() || text.back() != '\n') return error = "the release file is cut", false;
  // Looks for the line feed before the final one. For "a\nb\n" the search starts at index 2 and
  // finds 1, so the last line starts at 2. For a lone "\n" the position wraps to npos and the
  // search finds that same feed; the last line is then empty and refused below.
  size_t start = text.rfind('\n', text.size() - 2);
  // With no earlier line feed the whole text is the last line and the body is empty.
  start = start == std::string_view::npos ? 0 : start + 1;
  std::string_view body = text.substr(0, start);
  std::string_view line = text.substr(start, text.size() - 1 - start);
  std::string prefix = std::string(kSignatureKey) + " ";
  if (line.size() > kReleaseSignatureLineLimit || line.substr(0, prefix.size()) != prefix) {
    return error = "the release file does not end with its signature", false;
  }
  std::vector<unsigned char> signature;
  if (!ReadHex(line.substr(prefix.size()), signature)) {
    return error = "the signature is not lowercase hex", false;
  }
  if (!key) return error = "no key to check the release file with", false;
  // The digest covers the body's bytes as received, and the parse waits for the signature, so
  // ParseReleaseBody sees only bytes that verified with `key`.
  std::optional<ArchiveDigest> digest = ReleaseBodyDigest(body);
  if (!digest) return error = "the release file cannot be hashed", false;
  if (!VerifyArchiveSignature(signature.data(), signature.size(), *digest, key)) {
    return error = "the release file's signature is not valid for the key", false;
  }
  return ParseReleaseBody(body, out, error);
}

}  // namespace qv::update
