#include "packager/runtime/runtime_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "common/install_fs.h"
#include "packager/archive/archive_writer.h"
#include "packager/bundle/info_plist.h"
#include "packager/jdk/jar_info.h"
#include "packager/support/command_args.h"

namespace qv::packager {

namespace {

namespace fs = std::filesystem;

// Part of every cache key: raise it when the bundle's layout, the jlink
// options or the archive writer's block layout change, so that entries
// made before are not taken for the new ones.
constexpr char kCacheFormat[] = "quvelta runtime cache 1";
// --generate-cds-archive: the runtime carries the class-data archive of its
// JVM, so an install keeps it instead of running -Xshare:dump (about 0.9 s).
// --add-options: the JVM's default java.library.path is the system folders
// of the machine it runs on (/usr/lib/jni, /usr/lib ...), so an application
// that lacks a native library would load the machine's own, where there is
// one; the runtime starts with none (every start of it: the wrapper's, the
// launcher's, a spawned java's), and a -Djava.library.path given at the
// start replaces that. Its own libraries are on sun.boot.library.path.
constexpr char kJlinkOptions[] =
    "--strip-debug --no-header-files --no-man-pages --generate-cds-archive "
    "--add-options=-Djava.library.path=";
constexpr char kEntryPrefix[] = "runtime-";
constexpr char kTempPrefix[] = ".partial-";
constexpr char kArchiveFile[] = "runtime.xz";
constexpr char kDigestFile[] = "digest";
constexpr char kModulesFile[] = "modules";
constexpr char kKeyFile[] = "key.txt";
// A temporary entry this old belongs to a packaging that was killed.
constexpr auto kStaleTemp = std::chrono::hours(24);

std::set<std::string> SplitNames(const std::string& text, char separator) {
  std::set<std::string> names;
  std::stringstream parts(text);
  for (std::string part; std::getline(parts, part, separator);) {
    while (!part.empty() && (part.back() == ' ' || part.back() == '\r' || part.back() == '\n'))
      part.pop_back();
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    if (!part.empty()) names.insert(part);
  }
  return names;
}

std::string Join(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// jdeps over `jars`: the modules they need, joined into `names`.
bool Jdeps(const Jdk& jdk, const std::vector<std::string>& jars, std::set<std::string>& names,
           std::string& error) {
  std::vector<std::string> argv = {JdkTool(jdk, "jdeps"), "-J-XX:-UsePerfData",
                                   "--print-module-deps", "--ignore-missing-deps",
                                   "--multi-release",     "base"};
  if (FeatureNumber(jdk) >= 9) argv.back() = jdk.featureVersion;
  argv.insert(argv.end(), jars.begin(), jars.end());
  std::string output;
  if (!RunTool(argv, "", output, error)) return false;
  // The list is jdeps' last line; warnings come before it.
  std::string lastLine;
  std::stringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) lastLine = line;
  }
  for (const std::string& n : SplitNames(lastLine, ',')) names.insert(n);
  return true;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Hex(const unsigned char* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < count; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 15]);
  }
  return hex;
}

std::optional<std::string> TextDigest(const std::string& text) {
  hash_state state;
  if (!InitArchiveHash(state)) return std::nullopt;
  UpdateArchiveHash(state, text.data(), text.size());
  std::optional<ArchiveDigest> digest = FinishArchiveHash(state);
  if (!digest) return std::nullopt;
  return Hex(digest->data(), 16);
}

// What decides the runtime archive's bytes, apart from its signature.
bool CacheKeyText(const RuntimeBuild& b, std::string& text, std::string& error) {
  std::error_code ec;
  fs::path home = fs::canonical(b.jdk.home, ec);
  struct stat image;
  if (ec || stat((home / "lib" / "modules").c_str(), &image) != 0) {
    error = "cannot read the JDK's module image in " + b.jdk.home;
    return false;
  }
  std::optional<ArchiveDigest> tool = MixedDigestOfFile(b.unpack200, &error);
  if (!tool) return false;
  std::ostringstream key;
  key << kCacheFormat << "\njdk " << home.string() << "\nrelease " << ReadText(home / "release")
      << "\nimage " << image.st_dev << " " << image.st_ino << " " << image.st_size << " "
      << image.st_mtim.tv_sec << "." << image.st_mtim.tv_nsec << "\nmodules " << b.modules
      << "\nunpack200 " << Hex(tool->data(), tool->size()) << "\njlink " << kJlinkOptions
      << "\narchive xz preset " << b.preset << " blocks " << kXzBlockBytes << "\n";
  text = key.str();
  return true;
}

// An entry folder is taken only when it is the user's own and nobody else
// can change it: what it holds is signed with the user's key.
bool UsableFolder(const fs::path& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool ReadEntry(const fs::path& entry, ArchiveDigest& digest, std::vector<std::string>& modules) {
  if (!UsableFolder(entry)) return false;
  std::string hex = ReadText(entry / kDigestFile);
  while (!hex.empty() && hex.back() == '\n') hex.pop_back();
  if (hex.size() != digest.size() * 2) return false;
  for (size_t i = 0; i < digest.size(); ++i) {
    unsigned value = 0;
    if (sscanf(hex.c_str() + 2 * i, "%2x", &value) != 1) return false;
    digest[i] = static_cast<unsigned char>(value);
  }
  std::error_code ec;
  if (!fs::is_regular_file(entry / kArchiveFile, ec)) return false;
  std::set<std::string> names = SplitNames(ReadText(entry / kModulesFile), ' ');
  modules.assign(names.begin(), names.end());
  return !modules.empty();
}

bool WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Keeps the newest kCacheEntries entries and removes temporary folders
// left by killed packagings. An entry is first renamed away, so that a
// packaging that is about to read it finds it missing rather than half
// removed.
void TrimCache(const fs::path& folder) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> entries;
  auto now = fs::file_time_type::clock::now();
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code timeEc;
    fs::file_time_type time = fs::last_write_time(it->path(), timeEc);
    if (timeEc) continue;
    if (name.rfind(kEntryPrefix, 0) == 0) {
      entries.push_back({time, it->path()});
    } else if (name.rfind(kTempPrefix, 0) == 0 && now - time > kStaleTemp) {
      fs::remove_all(it->path(), timeEc);
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = kCacheEntries; i < entries.size(); ++i) {
    fs::path away =
        folder / (std::string(kTempPrefix) + "old-" + entries[i].second.filename().string() + "-" +
                  std::to_string(getpid()));
    std::error_code removeEc;
    fs::rename(entries[i].second, away, removeEc);
    if (!removeEc) fs::remove_all(away, removeEc);
  }
}

// The signed (or plain) archive at `outPath` from an unsigned one.
bool FinishArchive(const RuntimeBuild& b, const fs::path& unsignedArchive,
                   const ArchiveDigest& digest, const std::string& outPath, std::string& error) {
  if (b.signingKey) return AppendSignature(unsignedArchive, digest, *b.signingKey, outPath, &error);
  std::error_code ec;
  fs::copy_file(unsignedArchive, outPath, fs::copy_options::overwrite_existing, ec);
  if (ec) error = "cannot copy the runtime archive: " + ec.message();
  return !ec;
}

uint64_t TreeBytes(const fs::path& folder) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sizeEc;
    if (it->is_regular_file(sizeEc) && !it->is_symlink(sizeEc)) total += it->file_size(sizeEc);
  }
  return total;
}

}  // namespace

bool RuntimeModules(const Jdk& jdk, const ModuleChoice& choice, std::string& modules,
                    std::vector<std::string>& notes, std::string& error) {
  std::set<std::string> names = SplitNames(kBaseModules, ',');
  if (!choice.modules.empty()) {
    for (const std::string& n : SplitNames(choice.modules, ',')) names.insert(n);
    for (const std::string& n : SplitNames(choice.addModules, ',')) names.insert(n);
    modules = Join(names);
    return true;
  }
  if (!choice.jars.empty()) {
    std::string jdepsError;
    if (!Jdeps(jdk, choice.jars, names, jdepsError)) {
      // One jar jdeps cannot take (a broken class, a module it cannot
      // place) should not hide what the others need: each on its own.
      for (const std::string& jar : choice.jars) {
        if (!Jdeps(jdk, {jar}, names, jdepsError)) {
          notes.push_back("warning: jdeps cannot read " + jar + " (" + jdepsError +
                          "); the modules it needs may be missing: name them with --add-modules");
        }
      }
    }
  }
  for (const std::string& n : SplitNames(choice.addModules, ',')) names.insert(n);
  std::vector<std::string> present;
  if (!JdkModules(jdk, present, error)) return false;
  std::set<std::string> available(present.begin(), present.end());
  for (const char* m : kServiceModules) {
    // The assistive technologies' bridge needs the whole of AWT and Swing:
    // only for applications that use them anyway.
    if (std::string(m) == "jdk.accessibility" && !names.count("java.desktop")) continue;
    if (available.count(m)) names.insert(m);
  }
  modules = Join(names);
  return true;
}

std::string DefaultRuntimeCache() {
  const char* xdg = getenv("XDG_CACHE_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/quvelta";
  const char* home = getenv("HOME");
  if (home && *home) return std::string(home) + "/.cache/quvelta";
  return "";
}

bool RuntimeCacheOption(const CommandLine& line, std::string& folder) {
  if (line.Has("--runtime-cache") && line.Has("--no-runtime-cache")) return false;
  folder =
      line.Has("--no-runtime-cache") ? "" : line.Value("--runtime-cache", DefaultRuntimeCache());
  return true;
}

bool MakeRuntimeBundle(const Jdk& jdk, const std::string& modules, const std::string& unpack200,
                       const std::string& bundle, Progress* progress, std::string& error) {
  struct stat st;
  if (stat(unpack200.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      access(unpack200.c_str(), X_OK) != 0) {
    error = "no unpack200 tool at " + unpack200 + " for the runtime's bin/unpack200";
    return false;
  }
  std::error_code ec;
  fs::create_directories(fs::path(bundle) / "Contents" / "MacOS", ec);
  if (ec) {
    error = "cannot create " + bundle + ": " + ec.message();
    return false;
  }
  std::string home = bundle + "/Contents/Home";
  if (progress)
    progress->Step("making the runtime with jlink from " + jdk.home + " (" + modules + ")");
  std::vector<std::string> argv = {JdkTool(jdk, "jlink"), "-J-XX:-UsePerfData", "--add-modules",
                                   modules};
  std::stringstream options(kJlinkOptions);
  for (std::string option; options >> option;) argv.push_back(option);
  argv.push_back("--output");
  argv.push_back(home);
  std::string output;
  bool linked = RunTool(argv, "", output, error);
  if (progress) progress->EndStep();
  if (!linked) {
    error = "jlink could not make the runtime: " + error;
    return false;
  }
  fs::copy_file(unpack200, home + "/bin/unpack200", fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(home + "/bin/unpack200", fs::perms(0755), ec);
  if (ec) {
    error = "cannot copy " + unpack200 + " into the runtime: " + ec.message();
    return false;
  }
  // The bundle's executable: a link to the runtime's launcher library,
  // relative so it survives moves of the bundle.
  fs::create_symlink("../Home/lib/libjli.so", bundle + "/Contents/MacOS/libjli.so", ec);
  if (ec) {
    error = "cannot link the runtime's launcher library: " + ec.message();
    return false;
  }
  return WriteInfoPlist(bundle + "/Contents/Info.plist",
                        {{"CFBundleExecutable", "libjli.so"},
                         {"CFBundleIdentifier", "com.quvelta.jre"},
                         {"CFBundleName", "QuveltaJRE"},
                         {"CFBundlePackageType", "BNDL"}},
                        error);
}

std::vector<std::string> ImageModules(const std::string& home) {
  std::ifstream release(home + "/release");
  for (std::string line; std::getline(release, line);) {
    if (line.rfind("MODULES=", 0) != 0) continue;
    std::string value = line.substr(8);
    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
    std::set<std::string> names = SplitNames(value, ' ');
    return {names.begin(), names.end()};
  }
  return {};
}

bool BuildRuntimeArchive(const RuntimeBuild& b, const std::string& outPath, BuiltRuntime& built,
                         std::string& error) {
  built = BuiltRuntime();
  fs::path folder = b.cacheFolder;
  fs::path entry;
  std::string keyText;
  if (!folder.empty()) {
    if (!CacheKeyText(b, keyText, error)) return false;
    std::optional<std::string> key = TextDigest(keyText);
    if (!key) {
      error = "cannot hash the runtime cache key";
      return false;
    }
    entry = folder / (kEntryPrefix + *key);
    ArchiveDigest digest;
    if (ReadEntry(entry, digest, built.modules)) {
      if (b.progress) b.progress->Step("using the runtime from the cache (" + entry.string() + ")");
      bool ok = FinishArchive(b, entry / kArchiveFile, digest, outPath, error);
      if (b.progress) b.progress->EndStep();
      if (ok) {
        // Used now: the newest, as far as trimming goes.
        std::error_code ignored;
        fs::last_write_time(entry, fs::file_time_type::clock::now(), ignored);
        built.fromCache = true;
        return true;
      }
      // An entry removed while it was read: made again below.
      built.modules.clear();
      error.clear();
    }
  }

  fs::path bundle = fs::path(b.scratch) / "runtime-bundle";
  if (!MakeRuntimeBundle(b.jdk, b.modules, b.unpack200, bundle.string(), b.progress, error)) {
    return false;
  }
  built.modules = ImageModules((bundle / "Contents" / "Home").string());
  fs::path unsignedArchive = fs::path(b.scratch) / "runtime-unsigned.xz";
  ArchiveDigest digest{};
  FolderArchiveOptions options;
  options.format = Compression::kXz;
  options.preset = b.preset;
  options.threads = b.threads;
  options.digest = &digest;
  if (b.progress) {
    b.progress->Step("compressing the runtime", TreeBytes(bundle));
    options.progress = [&b](uint64_t done, uint64_t) { b.progress->Advance(done); };
  }
  bool compressed = WriteFolderArchive(bundle.string(), unsignedArchive.string(), options, &error);
  if (b.progress) b.progress->EndStep();
  if (!compressed) {
    if (error.empty()) error = "cannot compress the runtime";
    return false;
  }
  if (!FinishArchive(b, unsignedArchive, digest, outPath, error)) return false;
  if (folder.empty()) return true;

  // Into the cache. A cache that cannot be written costs the next
  // packaging its time, not this one its result; the user hears of it once.
  std::error_code ec;
  std::string why;
  fs::create_directories(folder, ec);
  std::random_device random;
  fs::path temp = folder / (std::string(kTempPrefix) + entry.filename().string() + "-" +
                            std::to_string(getpid()) + "-" + std::to_string(random()));
  if (ec) {
    why = ec.message();
  } else if (mkdir(temp.c_str(), 0700) != 0) {
    why = strerror(errno);
  } else {
    fs::rename(unsignedArchive, temp / kArchiveFile, ec);
    // Across file systems a copy; the library's copy would tell a full
    // disk as an I/O error.
    if (ec && CopyFileWhole(unsignedArchive.string(), (temp / kArchiveFile).string(), 0644)) {
      ec.clear();
    } else if (ec) {
      why = strerror(errno);
    }
    std::string names;
    for (const std::string& m : built.modules) names += (names.empty() ? "" : " ") + m;
    bool written = !ec && WriteText(temp / kModulesFile, names + "\n") &&
                   WriteText(temp / kKeyFile, keyText) &&
                   WriteText(temp / kDigestFile, Hex(digest.data(), digest.size()) + "\n");
    if (!ec && !written) why = strerror(errno);
    // The rename makes the entry whole at once; when another packaging
    // renamed its entry first, that one is kept.
    if (!written || rename(temp.c_str(), entry.c_str()) != 0) fs::remove_all(temp, ec);
    TrimCache(folder);
  }
  if (!why.empty()) {
    built.cacheWarning = "the runtime cache " + folder.string() + " cannot be written (" + why +
                         "); the runtime was made without it, and the next packaging makes it "
                         "again: make room there, or give --runtime-cache DIR or "
                         "--no-runtime-cache";
  }
  return true;
}

}  // namespace qv::packager
