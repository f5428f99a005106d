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

bool IsInstallType(const std::string& type) {
  return type == "perm_user" || type == "perm_all" || type == "temp";
}

std::string InstallTypeError(const std::string& type) {
  return "unknown install type '" + type +
         "': use perm_user (for the current user, in ~/Library/Application Support), perm_all "
         "(for all users, in /Library/Application Support) or temp (a temporary install)";
}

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
    start = dot + 1;
  }
  return parts >= 2;
}

bool ExtractArchiveFile(const std::string& path, const std::string& dir, Status* why,
                        const ExtractOptions* options) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "rb"), fclose);
  if (!file) {
    if (why) *why = Status::Incomplete("cannot open " + path + ": " + strerror(errno));
    return false;
  }
  // A nested-archive-sized buffer, as the wrapper uses for a nested archive.
  auto compressed = RingBuffer::Create(5, 1048576);
  ExtractHandle handle = StartExtractStream(compressed, dir, nullptr, 0, options);
  std::vector<char> block(262144);
  for (size_t n; (n = fread(block.data(), 1, block.size(), file.get())) > 0;) {
    // Refused once the stages have stopped reading; the rest is not needed.
    if (compressed->Write(block.data(), static_cast<int>(n)) < 0) break;
  }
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
    close(fd);
  }
  ~OutputToFile() {
    fflush(stdout);
    fflush(stderr);
    if (savedOut_ >= 0 && savedErr_ >= 0) {
      dup2(savedOut_, STDOUT_FILENO);
      dup2(savedErr_, STDERR_FILENO);
    }
    if (savedOut_ >= 0) close(savedOut_);
    if (savedErr_ >= 0) close(savedErr_);
  }
  OutputToFile(const OutputToFile&) = delete;
  OutputToFile& operator=(const OutputToFile&) = delete;

 private:
  int savedOut_ = -1;
  int savedErr_ = -1;
};

}  // namespace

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
  options.key = publicKey.get();
  // A runtime archive brings its own unpack200; that is where the wrapper
  // looks for it.
  options.unpack200 = target + "/Contents/Home/bin/unpack200";
  Status why;
  bool extracted = false;
  {
    OutputToFile log(scratch.path() + "/check.log");
    if (EnsureFolder(target) != 0) {
      why = Status::System("cannot make the folder " + target);
    } else {
      extracted = ExtractArchiveFile(runtime, target, &why, &options);
    }
  }
  if (progress) progress->EndStep();
  if (extracted && fs::exists(fs::path(target) / "Contents" / "Home" / "bin" / "java", ec)) {
    return true;
  }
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
