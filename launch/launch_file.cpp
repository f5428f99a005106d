#include "launch/launch_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/helpers.h"
#include "launch/launch_properties.h"
#include "stream/read_string.h"

namespace qv {

// ---------------------------------------------------------------------------
// Launch file and LSO file
// ---------------------------------------------------------------------------

std::string LaunchFilePath(std::string_view masterFolder, std::string_view versionFolder) {
  return PathJoin(masterFolder, {versionFolder, kLaunchFileName});
}

std::string LsoFilePath(std::string_view masterFolder, std::string_view jreFolderName) {
  std::string name = "JRE-LastSuccessfulOptions-";
  name += jreFolderName;
  return PathJoin(masterFolder, {"QVApps", name});
}

namespace {

// One field. READSTRING stops at limit - 1 bytes without taking the field's
// NUL, which would make the rest of an over-long field (or the NUL of one of
// exactly limit - 1 bytes) pass for the next field and shift all that
// follow; the rest is skipped here so every field is read from its place.
std::string ReadFieldText(FILE* file, int limit) {
  std::string text = READSTRING(file, limit);
  if (static_cast<int>(text.size()) == limit - 1) {
    int c;
    while ((c = getc(file)) != EOF && c != 0) {
    }
  }
  return text;
}

std::string ReadText(FILE* file) {
  return ReadFieldText(file, kTextFieldLimit);
}

// Decimal in the manner of atol: leading blanks, an optional sign, leading
// digits; anything else gives 0.
long ReadNumber(FILE* file) {
  std::string text = ReadFieldText(file, kNumberFieldLimit);
  return strtol(text.c_str(), nullptr, 10);
}

bool ReadBool(FILE* file) {
  return ReadNumber(file) == 1;
}

bool AtEnd(FILE* file) {
  int c = getc(file);
  if (c == EOF) return true;
  ungetc(c, file);
  return false;
}

// `count` text fields, the first kMaxListEntries kept; stops early at the
// end of the file, so a damaged count cannot make the reader run on through
// fields the file never held.
std::vector<std::string> ReadTextList(FILE* file, long count) {
  std::vector<std::string> list;
  for (long i = 0; i < count && !AtEnd(file); ++i) {
    std::string text = ReadText(file);
    if (i < kMaxListEntries) list.push_back(std::move(text));
  }
  return list;
}

}  // namespace

LaunchFile ReadLaunchFile(FILE* file) {
  LaunchFile f;
  f.version = ReadNumber(file);
  f.mainClass = ReadText(file);
  f.classOnUpdate = ReadText(file);
  f.appName = ReadText(file);
  f.osIcns = ReadText(file);
  f.urlRequired = ReadBool(file);
  f.jvmMemOld = ReadNumber(file);
  f.jvmStackOld = ReadNumber(file);
  f.classpathCount = ReadNumber(file);
  f.classpath = ReadTextList(file, f.classpathCount);
  f.extraArgsCount = ReadNumber(file);
  f.extraArgs = ReadTextList(file, f.extraArgsCount);
  if (f.version >= 3) f.jreCompatibilityClass = ReadText(file);
  if (f.version >= 4) {
    f.postInstallClass = ReadText(file);
    f.preUninstallClass = ReadText(file);
  }
  if (f.version >= 5) {
    f.appJvmOptionCount = ReadNumber(file);
    f.appJvmOptions = ReadTextList(file, f.appJvmOptionCount);
  }
  if (f.version >= 6) f.mustFork = ReadBool(file);
  return f;
}

std::optional<LaunchFile> ReadLaunchFile(const std::string& path) {
  UniqueFile file(fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  return ReadLaunchFile(file.get());
}

LastSuccessfulOptions ReadLastSuccessfulOptions(FILE* file) {
  LastSuccessfulOptions lso;
  lso.count = ReadNumber(file);
  lso.options = ReadTextList(file, lso.count);
  return lso;
}

// --- Writers ---------------------------------------------------------------

namespace {

class FieldWriter {
 public:
  void Text(std::string_view text, const char* what) {
    if (text.find('\0') != std::string_view::npos) {
      Fail(std::string(what) + " holds a NUL byte");
    } else if (text.size() > static_cast<size_t>(kTextFieldLimit - 1)) {
      Fail(std::string(what) + " is longer than " + std::to_string(kTextFieldLimit - 1) + " bytes");
    }
    bytes_.append(text);
    bytes_.push_back('\0');
  }
  void Number(long value) {
    bytes_ += std::to_string(value);
    bytes_.push_back('\0');
  }
  void List(std::span<const std::string> list, const char* what) {
    // The reader keeps no more; the rest would be lost without a word.
    if (list.size() > static_cast<size_t>(kMaxListEntries)) {
      Fail("more than " + std::to_string(kMaxListEntries) + " entries in a list (" + what + ")");
    }
    Number(static_cast<long>(list.size()));
    for (const std::string& entry : list) Text(entry, what);
  }
  void Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  std::optional<std::string> Result(std::string& error) {
    if (error_.empty()) return std::move(bytes_);
    error = error_;
    return std::nullopt;
  }

 private:
  std::string bytes_;
  std::string error_;
};

int WriteWholeFile(const std::string& path, const std::string& bytes, std::string& error) {
  UniqueFile file(fopen(path.c_str(), "wb"));
  if (!file) {
    error = "cannot create " + path + ": " + strerror(errno);
    return 1;
  }
  bool ok = fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  ok = fclose(file.release()) == 0 && ok;
  if (!ok) {
    error = "cannot write " + path + ": " + strerror(errno);
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<std::string> EncodeLaunchFile(const LaunchFile& f, std::string& error) {
  FieldWriter w;
  w.Number(f.version);
  w.Text(f.mainClass, "Class");
  w.Text(f.classOnUpdate, "Class OnUpdate");
  w.Text(f.appName, "App Name");
  w.Text(f.osIcns, "OS ICNS");
  w.Number(f.urlRequired ? 1 : 0);
  w.Number(f.jvmMemOld);
  w.Number(f.jvmStackOld);
  w.List(f.classpath, "a class path entry");
  w.List(f.extraArgs, "an extra argument");
  auto needs = [&](bool set, long version, const char* what) {
    if (set && f.version < version) {
      w.Fail(std::string(what) + " needs launch file version " + std::to_string(version));
    }
  };
  needs(f.jreCompatibilityClass.has_value(), 3, "Main Class JRECompatibility");
  needs(f.postInstallClass || f.preUninstallClass, 4, "Main Class PostInstall/PreUninstall");
  needs(!f.appJvmOptions.empty(), 5, "App JVM Options");
  needs(f.mustFork.has_value(), 6, "Must Fork");
  if (f.version >= 3) w.Text(f.jreCompatibilityClass.value_or(""), "Main Class JRECompatibility");
  if (f.version >= 4) {
    w.Text(f.postInstallClass.value_or(""), "Main Class PostInstall");
    w.Text(f.preUninstallClass.value_or(""), "Main Class PreUninstall");
  }
  if (f.version >= 5) w.List(f.appJvmOptions, "an app JVM option");
  if (f.version >= 6) w.Number(f.mustFork.value_or(false) ? 1 : 0);
  return w.Result(error);
}

std::optional<std::string> EncodeLastSuccessfulOptions(std::span<const std::string> options,
                                                       std::string& error) {
  FieldWriter w;
  w.List(options, "an LSO entry");
  return w.Result(error);
}

int WriteLaunchFile(const std::string& path, const LaunchFile& launchFile, std::string& error) {
  std::optional<std::string> bytes = EncodeLaunchFile(launchFile, error);
  return bytes ? WriteWholeFile(path, *bytes, error) : 1;
}

int WriteLastSuccessfulOptions(const std::string& path, std::span<const std::string> options,
                               std::string& error) {
  std::optional<std::string> bytes = EncodeLastSuccessfulOptions(options, error);
  return bytes ? WriteWholeFile(path, *bytes, error) : 1;
}

}  // namespace qv
