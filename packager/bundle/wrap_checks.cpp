// What a wrapper, its launcher and its update server must agree on, checked
// before anything is written.
#include "packager/bundle/wrap_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "archive/streamer.h"
#include "archive/unarchiver.h"
#include "common/fs.h"
#include "common/helpers.h"
#include "integrity/signature.h"
#include "integrity/signing.h"
#include "packager/support/command_args.h"
#include "stream/ring_buffer.h"

namespace qv::packager {

namespace fs = std::filesystem;

// The comparison is exact, so Perm_User or an empty text is not an install type.
bool IsInstallType(const std::string& type) {
  return type == "perm_user" || type == "perm_all" || type == "temp";
}

std::string InstallTypeError(const std::string& type) {
  return "unknown install type '" + type +
         "': use perm_user (for the current user, in ~/Library/Application Support), perm_all "
         "(for all users, in /Library/Application Support) or temp (a temporary install)";
}

// Reports the first problem found, or nothing for a usable name; `what` and `option` only word the
// message. Dots inside a name are fine: just the whole names "." and ".." are refused, because
// they stand for existing folders.
std::optional<std::string> FolderNameError(const std::string& name, const std::string& what,
                                           const std::string& option) {
  std::string problem;
  if (name.empty()) {
    problem = "is empty";
  } else if (name.find('-') != std::string::npos) {
    problem =
        "holds '-', which separates the parts of the installed folders' names "
        "(Quvelta-NAME-VERSION-complete)";
  } else if (name.find('/') != std::string::npos || name == "." || name == "..") {
    problem = "names a folder";
  } else if (name.find('\0') != std::string::npos) {
    problem = "holds a NUL";
  }
  if (problem.empty()) return std::nullopt;
  return what + " '" + name + "' " + problem + ": give " + option +
         " a name without '-' or '/' (such as MyApp)";
}

// Each run of other characters becomes one '-', with none at the start or the end: "My App (2)"
// gives com.quvelta.My-App-2. Bytes outside ASCII count as other characters, so a name without a
// single ASCII letter or digit falls back to com.quvelta.app.
std::string DefaultBundleId(const std::string& appName) {
  std::string part;
  for (char c : appName) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      part.push_back(c);
    } else if (!part.empty() && part.back() != '-') {
      part.push_back('-');
    }
  }
  while (!part.empty() && part.back() == '-') part.pop_back();
  return "com.quvelta." + (part.empty() ? std::string("app") : part);
}

// Cuts the text at its dots and wants at least two parts, none empty: com.example passes, while
// com, com..x and com. do not.
bool IsBundleId(const std::string& id) {
  size_t parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = id.find('.', start);
    std::string part = id.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    ++parts;
    if (dot == std::string::npos) break;
    // After a dot at the very end, start equals the length; substr then gives an empty part, which
    // is refused.
    start = dot + 1;
  }
  return parts >= 2;
}

std::optional<std::string> DisplayVersionError(const std::string& text, const char* option) {
  size_t parts = 0;
  size_t digits = 0;
  bool ok = !text.empty();
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (digits == 0) ++parts;
      // A number may have at most 9 digits. Once ok is false, digits no longer grows and parts may
      // be miscounted, but ok alone then decides the result.
      ok = ok && ++digits <= 9;
    } else {
      ok = ok && c == '.' && digits > 0;
      digits = 0;
    }
  }
  if (ok && digits > 0 && parts <= 3) return std::nullopt;
  std::string given = text.empty() ? "an empty version" : "'" + text + "'";
  return std::string(option) +
         " takes one to three whole numbers separated by '.' (such as 1.2.3), as macOS shows a "
         "version, not " +
         given;
}

// The limit is in bytes, not characters. Tab and line feed are refused as well, which is stricter
// than the property list writer asks, because the text has to be a single line.
std::optional<std::string> PlistTextError(const std::string& text, const char* option) {
  constexpr size_t kLimit = 1000;
  if (text.empty() || text.size() > kLimit) {
    return std::string(option) + " takes a line of 1 to " + std::to_string(kLimit) + " bytes";
  }
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) {
      return std::string(option) + " takes one line without control characters";
    }
    // A UTF-8 sequence: its length from the lead byte, then continuation
    // bytes; an XML reader refuses anything else.
    size_t length = byte == 0xc0 || byte == 0xc1 || byte > 0xf4 ? 0
                    : byte < 0x80                               ? 1
                    : (byte >> 5) == 0x6                        ? 2
                    : (byte >> 4) == 0xe                        ? 3
                    : (byte >> 3) == 0x1e                       ? 4
                                                                : 0;
    // The length is compared with what is left before the loop reads ahead, so a sequence cut off
    // at the end is refused without reading past the text. For the bytes c3 a9 the lead byte gives
    // length 2, and a9 shifted right by 6 is 2, so both are accepted and i moves on by 2.
    bool ok = length != 0 && i + length <= text.size();
    for (size_t k = 1; ok && k < length; ++k) {
      ok = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
    }
    if (!ok) return std::string(option) + " is not UTF-8 text";
    i += length;
  }
  return std::nullopt;
}

namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale.
bool IsLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A type or subtype name of RFC 6838: a letter or digit, then up to 126 of
// those and "!#$&-^_.+".
bool IsMimeName(const std::string& name) {
  // The test for an empty name comes first, because name[0] is read in the same condition.
  if (name.empty() || name.size() > 127 || !IsLetterOrDigit(name[0])) return false;
  for (char c : name) {
    if (!IsLetterOrDigit(c) && std::string_view("!#$&-^_.+").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Cuts at the first three colons only, so the description may hold more of them. `type` is filled
// before its parts are checked; after false it may hold refused values and must not be used.
bool ParseFileAssociation(const std::string& value, DocumentType& type, std::string& error) {
  const std::string form =
      "--file-association takes EXT:MIME:ROLE:DESCRIPTION, such as "
      "'hello:application/x-hello:Editor:Hello document' (ROLE: Editor, Viewer, Shell or None)";
  size_t first = value.find(':');
  // A colon not found carries npos on to the next step, so the one test of `third` covers every
  // missing colon.
  size_t second = first == std::string::npos ? first : value.find(':', first + 1);
  size_t third = second == std::string::npos ? second : value.find(':', second + 1);
  if (third == std::string::npos) {
    error = form + ", not '" + value + "'";
    return false;
  }
  type.extension = value.substr(0, first);
  // Takes .txt for txt. Only one dot is dropped: ..txt becomes .txt, which the check below
  // refuses.
  if (!type.extension.empty() && type.extension[0] == '.') type.extension.erase(0, 1);
  // The lengths leave out the colons. In a:b/c:Editor:D the colons are at 1, 5 and 12, so the MIME
  // type is 3 characters from 2, the role 6 from 6, and the description starts at 13.
  type.mimeType = value.substr(first + 1, second - first - 1);
  type.role = value.substr(second + 1, third - second - 1);
  type.description = value.substr(third + 1);
  bool extensionOk = !type.extension.empty() && type.extension.size() <= 64;
  for (char c : type.extension)
    extensionOk = extensionOk && (IsLetterOrDigit(c) || c == '-' || c == '_');
  if (!extensionOk) {
    error = "the extension '" + type.extension + "' of --file-association " + value +
            " must be 1 to 64 letters, digits, '-' or '_': " + form;
    return false;
  }
  // Cut at the first slash; a second one ends up in the subtype, where IsMimeName refuses it.
  size_t slash = type.mimeType.find('/');
  if (slash == std::string::npos || !IsMimeName(type.mimeType.substr(0, slash)) ||
      !IsMimeName(type.mimeType.substr(slash + 1))) {
    error = "the MIME type '" + type.mimeType + "' of --file-association " + value +
            " is not TYPE/SUBTYPE (such as application/x-hello): " + form;
    return false;
  }
  if (type.role != "Editor" && type.role != "Viewer" && type.role != "Shell" &&
      type.role != "None") {
    error = "the role '" + type.role + "' of --file-association " + value +
            " is none of Editor, Viewer, Shell and None";
    return false;
  }
  if (std::optional<std::string> bad =
          PlistTextError(type.description, "--file-association's DESCRIPTION")) {
    error = *bad;
    return false;
  }
  return true;
}

// The first character is read only after the test for an empty scheme. hello and x-app pass; 1x
// fails for its first character and hello: for the colon.
std::optional<std::string> UrlSchemeError(const std::string& scheme) {
  bool ok = !scheme.empty() && scheme.size() <= 64 &&
            ((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'));
  for (char c : scheme) ok = ok && (IsLetterOrDigit(c) || c == '+' || c == '-' || c == '.');
  if (ok) return std::nullopt;
  return "--url-scheme takes a scheme name without ':' (a letter, then letters, digits, '+', "
         "'-' or '.', at most 64), such as hello for hello://..., not '" +
         scheme + "'";
}

// The calling thread reads the file and feeds it through a ring buffer to the extraction, then
// waits for its result. Returns true only when the extraction ends with 0. `why` may be null when
// the caller does not need the reason.
bool ExtractArchiveFile(const std::string& path, const std::string& dir, Status* why,
                        const ExtractOptions* options) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "rb"), fclose);
  if (!file) {
    if (why) *why = Status::Incomplete("cannot open " + path + ": " + strerror(errno));
    return false;
  }
  // A nested-archive-sized buffer, as the wrapper uses for a nested archive.
  auto compressed = RingBuffer::Create(5, 1048576);
  // Started before the first write, so that the limited buffer is being emptied while the loop
  // below fills it.
  ExtractHandle handle = StartExtractStream(compressed, dir, nullptr, 0, options);
  std::vector<char> block(262144);
  for (size_t n; (n = fread(block.data(), 1, block.size(), file.get())) > 0;) {
    // Refused once the stages have stopped reading; the rest is not needed.
    if (compressed->Write(block.data(), static_cast<int>(n)) < 0) break;
  }
  // Marks the end of the data. It has to come before the wait, because the extraction would
  // otherwise go on expecting input.
  compressed->Close();
  return WaitForExtractStream(handle, why) == 0;
}

namespace {

// While it lives, the process's standard output and error go to a file:
// the extraction logs as it does in the wrapper, and those lines belong in
// the check's own log, not in the command's output. The caller is the only
// thread that writes to them meanwhile.
class OutputToFile {
 public:
  // Flushes first, so that text already buffered still goes to the old output. When the file
  // cannot be opened or either descriptor cannot be saved, nothing is redirected and the output
  // stays as it was.
  explicit OutputToFile(const std::string& path) {
    fflush(stdout);
    fflush(stderr);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    savedOut_ = dup(STDOUT_FILENO);
    savedErr_ = dup(STDERR_FILENO);
    if (savedOut_ >= 0 && savedErr_ >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    // The descriptor is no longer needed: after dup2, standard output and error keep the file open
    // themselves.
    close(fd);
  }
  ~OutputToFile() {
    // Flushed before the descriptors are put back, so that lines buffered during the check end up
    // in the log.
    fflush(stdout);
    fflush(stderr);
    if (savedOut_ >= 0 && savedErr_ >= 0) {
      dup2(savedOut_, STDOUT_FILENO);
      dup2(savedErr_, STDERR_FILENO);
    }
    // Closed one by one, since one descriptor may have been saved although the other was not.
    if (savedOut_ >= 0) close(savedOut_);
    if (savedErr_ >= 0) close(savedErr_);
  }
  // A copy would restore and close the same saved descriptors a second time.
  OutputToFile(const OutputToFile&) = delete;
  OutputToFile& operator=(const OutputToFile&) = delete;

 private:
  // -1 means not saved, and the destructor then leaves that descriptor alone.
  int savedOut_ = -1;
  int savedErr_ = -1;
};

}  // namespace

// A folder is only looked at for its java program. An archive is extracted in full into a scratch
// folder, with the key's public half when there is a key, and its java is looked for there.
bool CheckRuntime(const std::string& runtime, const rsa_key* signingKey,
                  const std::string& scratchRoot, Progress* progress, std::string& error) {
  std::error_code ec;
  if (fs::is_directory(runtime, ec)) {
    if (!fs::exists(fs::path(runtime) / "Contents" / "Home" / "bin" / "java", ec)) {
      error = runtime +
              " is not a runtime bundle (no Contents/Home/bin/java): give the folder that "
              "holds Contents/Home, or make a runtime with --input/--main-jar";
      return false;
    }
    return true;
  }
  if (!fs::is_regular_file(runtime, ec)) {
    error = "no runtime folder or archive at " + runtime;
    return false;
  }
  // The archive is checked with the public half of the key, as the wrapper
  // holds it in its tail.
  RsaKeyPtr publicKey;
  if (signingKey) {
    std::optional<std::string> hex = PublicKeyHex(*signingKey);
    std::vector<uint8_t> der(hex ? hex->size() / 2 + 2 : 0);
    // -1 stands for a missing hex text, so that case and a failed conversion both leave publicKey
    // null and share the error below.
    int count = hex ? HexToBytes(der, *hex) : -1;
    if (count > 0) publicKey = ImportPublicKey(der.data(), static_cast<size_t>(count));
    if (!publicKey) {
      error = "cannot take the public half of the signing key to check the runtime archive";
      return false;
    }
  }
  ScratchFolder scratch;
  if (!scratch.Make(error, scratchRoot)) return false;
  if (progress) progress->Step("checking the runtime archive " + runtime);
  std::string target = scratch.path() + "/runtime";
  ExtractOptions options;
  // Null when no signing key was given. The pointer is only borrowed, so publicKey has to outlive
  // the extraction.
  options.key = publicKey.get();
  // A runtime archive brings its own unpack200; that is where the wrapper
  // looks for it.
  options.unpack200 = target + "/Contents/Home/bin/unpack200";
  Status why;
  bool extracted = false;
  {
    // The block around this limits the redirection to the extraction; standard output and error
    // are back before the step ends and the caller reports an error.
    OutputToFile log(scratch.path() + "/check.log");
    if (EnsureFolder(target) != 0) {
      why = Status::System("cannot make the folder " + target);
    } else {
      extracted = ExtractArchiveFile(runtime, target, &why, &options);
    }
  }
  if (progress) progress->EndStep();
  // Both tests are needed: an archive of some other folder can extract without an error and still
  // hold no java.
  if (extracted && fs::exists(fs::path(target) / "Contents" / "Home" / "bin" / "java", ec)) {
    return true;
  }
  // The status picks the advice: kIncomplete for something that is not a readable archive, kSystem
  // for trouble on this machine, whose own message is passed on. The last branch serves refused
  // signatures as well as a missing java, so its text names both.
  if (why.code() == Status::Code::kIncomplete) {
    error = runtime +
            " is not a runtime archive (corrupt, or not compressed): give the runtime folder, or "
            "an archive made by 'packager publish' or 'packager archive'";
  } else if (why.code() == Status::Code::kSystem) {
    error = "cannot check the runtime archive " + runtime + ": " + why.message();
  } else {
    error = runtime +
            " does not pass its check with the key of --key (signed with another key, or "
            "unsigned), or holds no Contents/Home/bin/java: sign it with the same key, or give "
            "the runtime folder";
  }
  return false;
}

}  // namespace qv::packager
