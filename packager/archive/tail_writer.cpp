/*
 * Streams a file together in order: an optional program, the tail's fields, then the archive
 * entries, all through one open output. Both public writers share one internal routine, where the
 * presence of a program path decides whether the marker is written and the result made executable.
 * The fields are checked before the output is opened, so a bad field leaves an existing output
 * file as it was. Failures return false with a message in `error`.
 */
#include "packager/archive/tail_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qv::packager {

namespace {

// Indexed in step with FieldSlots and kTailFieldLimits: reorder one without the others and the
// messages name the wrong field.
constexpr const char* kFieldLabels[12] = {
    "App Name",         "App Version",           "JRE Version",         "GU Version",
    "Min Splash MS",    "Signature Public Key",  "Can Override Splash", "Install Type",
    "Silent Parameter", "Required Java Version", "Update URL",          "Skip System JRE"};

// The order here is the order on disk, since TailBytes writes the slots as they come. The pointers
// refer into `f`, which must outlive the array.
std::array<const std::optional<std::string>*, 12> FieldSlots(const TailFields& f) {
  return {&f.appName,         &f.appVersion,          &f.jreVersion,        &f.guVersion,
          &f.minSplashMs,     &f.signaturePublicKey,  &f.canOverrideSplash, &f.installType,
          &f.silentParameter, &f.requiredJavaVersion, &f.updateUrl,         &f.skipSystemJre};
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Copies the whole of `path` to `out`, the file at `outPath`.
bool AppendFile(FILE* out, const std::string& outPath, const std::string& path,
                std::string& error) {
  File in(fopen(path.c_str(), "rb"));
  if (!in) {
    error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, in.get())) > 0) {
    if (fwrite(buffer, 1, n, out) != n) {
      error = "cannot write " + outPath + ": " + strerror(errno);
      return false;
    }
  }
  // fread returns 0 both at the end of the file and on an error, so only ferror tells a complete
  // copy from a cut one.
  if (ferror(in.get())) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

// Writes [program] [marker] fields entries to outPath; removes it on failure.
bool Write(const std::string* programPath, const std::string& outPath, const TailFields& fields,
           const std::vector<std::string>& entryFiles, std::string& error) {
  if (std::optional<std::string> bad = CheckTailFields(fields)) {
    error = *bad;
    return false;
  }
  // Opening the output with "wb" empties it, which would destroy the program before it is copied.
  // Comparing device and inode also catches links and other spellings of the path; an output that
  // does not exist yet fails stat and passes.
  if (programPath) {
    struct stat from {
    }, to{};
    if (stat(programPath->c_str(), &from) == 0 && stat(outPath.c_str(), &to) == 0 &&
        from.st_dev == to.st_dev && from.st_ino == to.st_ino) {
      error = "the output " + outPath + " is the program itself";
      return false;
    }
  }
  bool ok = [&] {
    File out(fopen(outPath.c_str(), "wb"));
    if (!out) {
      error = "cannot create " + outPath + ": " + strerror(errno);
      return false;
    }
    if (programPath && !AppendFile(out.get(), outPath, *programPath, error)) return false;
    std::string tail = TailBytes(fields, programPath != nullptr);
    if (fwrite(tail.data(), 1, tail.size(), out.get()) != tail.size()) {
      error = "cannot write " + outPath + ": " + strerror(errno);
      return false;
    }
    for (const std::string& entry : entryFiles) {
      if (!AppendFile(out.get(), outPath, entry, error)) return false;
    }
    // Buffered bytes may reach the disk only here, so a full disk can first show in this result.
    // release() keeps FileCloser from closing the file a second time.
    if (fclose(out.release()) != 0) {
      error = "cannot write " + outPath + ": " + strerror(errno);
      return false;
    }
    return true;
  }();
  if (!ok) {
    unlink(outPath.c_str());
    return false;
  }
  // fopen creates files without execute permission, which a program needs and a lone tail file
  // does not.
  if (programPath) chmod(outPath.c_str(), 0755);
  return true;
}

}  // namespace

std::optional<std::string> CheckTailFields(const TailFields& fields) {
  auto slots = FieldSlots(fields);
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!*slots[i]) continue;
    const std::string& value = **slots[i];
    // A NUL inside a value would end that field early and shift every field after it by one.
    if (value.find('\0') != std::string::npos) {
      return std::string("tail field ") + kFieldLabels[i] + " holds a NUL byte";
    }
    // The limit counts the terminator: with a limit of 8, seven bytes pass and eight are refused.
    if (static_cast<int>(value.size()) >= kTailFieldLimits[i]) {
      return std::string("tail field ") + kFieldLabels[i] + " is " + std::to_string(value.size()) +
             " bytes; it must be shorter than " + std::to_string(kTailFieldLimits[i]);
    }
  }
  return std::nullopt;
}

std::string TailBytes(const TailFields& fields, bool withMarker) {
  std::string bytes;
  if (withMarker) {
    std::array<uint8_t, 128> marker = TailMarker();
    bytes.append(reinterpret_cast<const char*>(marker.data()), marker.size());
  }
  // An absent field still gets its NUL, which keeps the later fields in position. With all twelve
  // absent the result is 12 bytes, or 140 with the marker.
  for (const std::optional<std::string>* slot : FieldSlots(fields)) {
    if (*slot) bytes += **slot;
    bytes += '\0';
  }
  return bytes;
}

bool WriteProgramWithTail(const std::string& programPath, const std::string& outPath,
                          const TailFields& fields, const std::vector<std::string>& entryFiles,
                          std::string& error) {
  return Write(&programPath, outPath, fields, entryFiles, error);
}

bool WriteTailFile(const std::string& outPath, const TailFields& fields,
                   const std::vector<std::string>& entryFiles, std::string& error) {
  return Write(nullptr, outPath, fields, entryFiles, error);
}

}  // namespace qv::packager
