// The application bundle and the update server's runtime files.
#include "packager/bundle/wrap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "integrity/signing.h"
#include "packager/archive/archive_writer.h"
#include "packager/archive/tail_writer.h"
#include "packager/bundle/bundle_plist.h"
#include "packager/bundle/icns.h"
#include "packager/bundle/wrap_options.h"
#include "packager/support/command_args.h"
#include "packager/support/interrupt_cleanup.h"
#include "packager/support/tool_paths.h"

namespace qv::packager {

namespace {

namespace fs = std::filesystem;

// Both limits are exclusive and so leave room for the closing NUL: a name of 1023 bytes takes 1024
// with it.
constexpr size_t kParamNameLimit = 1024;
constexpr size_t kParamValueLimit = 200000;

// Adds up file sizes as the total of a progress step. Links to folders and to files are followed,
// so what they point at counts too. A walk that fails ends with the sum so far, since a wrong
// total only affects the progress shown.
uint64_t FolderSize(const std::string& folder) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           folder, fs::directory_options::follow_directory_symlink, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, which ends the loop: a file whose size cannot be read is left out and
    // the walk goes on.
    std::error_code sizeEc;
    if (it->is_regular_file(sizeEc)) {
      uintmax_t size = it->file_size(sizeEc);
      if (!sizeEc) total += size;
    }
  }
  return total;
}

// Makes the parent folders first, because fs::copy does not. When `from` is a folder, its contents
// land directly in `to`.
bool CopyInto(const fs::path& from, const fs::path& to, std::string& error) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (!ec) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  }
  if (ec) {
    error = "cannot copy " + from.string() + ": " + ec.message();
    return false;
  }
  return true;
}

// One tail entry: a plain-file entry at `entryPath` whose data is the
// archive file, so the wrapper unpacks it as a nested archive.
bool WriteNestedEntry(const std::string& archivePath, const std::string& entryName,
                      const std::string& outPath, const std::string& keepFolder,
                      std::string& error) {
  // The copy kept for the user is the nested archive itself, before it is wrapped as a tail entry,
  // and carries the entry's name.
  if (!keepFolder.empty()) {
    std::error_code ec;
    fs::create_directories(keepFolder, ec);
    if (!ec) {
      fs::copy_file(archivePath, fs::path(keepFolder) / entryName,
                    fs::copy_options::overwrite_existing, ec);
    }
    if (ec) {
      error = "cannot keep a copy of " + entryName + " in " + keepFolder + ": " + ec.message();
      return false;
    }
  }
  // The deleter closes the file on the early returns below; the way to success takes the file back
  // and closes it by hand.
  std::unique_ptr<FILE, int (*)(FILE*)> out(fopen(outPath.c_str(), "wb"), fclose);
  if (!out) {
    error = "cannot write " + outPath + ": " + strerror(errno);
    return false;
  }
  FILE* file = out.get();
  // The writer hands its output to this callback piece by piece; a short fwrite is reported as
  // false.
  ArchiveWriter writer([file](std::span<const uint8_t> bytes) {
    return fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  });
  if (!writer.AddFile(0, entryName, archivePath, &error)) {
    // A failure that left no message of its own is put down to the output file.
    if (error.empty()) error = "cannot write " + outPath;
    return false;
  }
  // release() gives up ownership so that the file is closed once. The result matters: buffered
  // bytes are written out here, and a full disk may show up only now.
  if (fclose(out.release()) != 0) {
    error = "cannot write " + outPath + ": " + strerror(errno);
    return false;
  }
  return true;
}

// An entry of length 0: the wrapper reads it and writes nothing.
bool WriteEmptyEntry(const std::string& entryName, const std::string& outPath, std::string& error) {
  std::string bytes;
  // The entry is small enough to gather in memory, and appending to the string has no failure to
  // report, so the callback returns true.
  ArchiveWriter writer([&bytes](std::span<const uint8_t> piece) {
    bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  });
  writer.AddData(0, entryName, std::string_view());
  std::ofstream out(outPath, std::ios::binary);
  out << bytes;
  out.close();
  if (!out) {
    error = "cannot write " + outPath;
    return false;
  }
  return true;
}

// Packs the folder as .xz, signed when signingKey is not null. Without a Progress no step is
// reported, and the extra walk through the folder for its size is saved.
bool ArchiveFolder(const std::string& folder, const std::string& outPath, const rsa_key* signingKey,
                   int preset, int threads, std::string& error, Progress* progress = nullptr,
                   const std::string& what = "") {
  FolderArchiveOptions options;
  options.format = Compression::kXz;
  options.preset = preset;
  options.threads = threads;
  options.signingKey = signingKey;
  if (progress) {
    progress->Step("compressing " + what, FolderSize(folder));
    // The callback's second number is dropped, because Step has already been told the total.
    options.progress = [progress](uint64_t done, uint64_t) { progress->Advance(done); };
  }
  // Ends the progress step from its destructor, so the success and the failure return below both
  // close the step opened above.
  struct EndStep {
    Progress* progress;
    ~EndStep() {
      if (progress) progress->EndStep();
    }
  } endStep{progress};
  if (!WriteFolderArchive(folder, outPath, options, &error)) {
    if (error.empty()) error = "cannot archive " + folder;
    return false;
  }
  return true;
}

// The runtime as a compressed archive: made from a folder, or the given
// archive file as it is.
bool RuntimeArchive(const std::string& runtime, const std::string& madePath,
                    const rsa_key* signingKey, int preset, int threads, std::string& archivePath,
                    std::string& error, Progress* progress = nullptr) {
  // archivePath tells the caller which way was taken: madePath when a folder was compressed here,
  // otherwise the given path. Whatever is not a folder is passed on without a look, so callers run
  // CheckRuntime first unless they made the archive themselves.
  std::error_code ec;
  if (fs::is_directory(runtime, ec)) {
    archivePath = madePath;
    return ArchiveFolder(runtime, madePath, signingKey, preset, threads, error, progress,
                         "the runtime");
  }
  archivePath = runtime;
  return true;
}

// Replaces what the file held. The stream is closed before it is tested, so that errors from the
// final flush count.
bool WriteWholeFile(const fs::path& path, const std::string& bytes, std::string& error) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  out.close();
  if (!out) {
    error = "cannot write " + path.string() + ": " + strerror(errno);
    return false;
  }
  return true;
}

// Removes an earlier bundle at `path`; anything else there is left alone.
bool ClearBundlePath(const fs::path& path, std::string& error) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // something being there.
  if (!fs::exists(fs::symlink_status(path, ec))) return true;
  if (!IsBundleFolder(path)) {
    error = NotABundleError(path);
    return false;
  }
  fs::remove_all(path, ec);
  if (ec) {
    error = "cannot remove " + path.string() + ": " + ec.message();
    return false;
  }
  return true;
}

// The bundle's files, below options.bundlePath.
bool WriteBundle(const WrapOptions& options, const TailFields& fields,
                 const std::vector<std::string>& entries, const std::string& params,
                 const std::string& icns, std::string& error);

}  // namespace

// Checks every pair before it touches `out`, so a refused parameter leaves `out` as it was. NUL is
// the only separator in the file, and one inside a name or value would shift every text after it.
// For the single parameter a=1 the bytes after the marker are 1, NUL, a, NUL, 1, NUL.
bool ParamsFileBytes(const std::vector<DynamicParam>& params, std::string& out,
                     std::string& error) {
  for (const DynamicParam& p : params) {
    if (p.name.empty() || p.name.size() >= kParamNameLimit ||
        p.name.find('\0') != std::string::npos) {
      error = "parameter name '" + p.name + "' is empty, too long or holds a NUL";
      return false;
    }
    if (p.value.size() >= kParamValueLimit || p.value.find('\0') != std::string::npos) {
      error = "the value of parameter " + p.name + " is too long or holds a NUL";
      return false;
    }
  }
  // The leading text is skipped by the marker scan; it says what the file is.
  out = "Quvelta dynamic properties\n";
  auto marker = ParamsMarker();
  out.append(reinterpret_cast<const char*>(marker.data()), marker.size());
  // The count is written as decimal text, not as a binary number, and ends with a NUL like the
  // names and values.
  out += std::to_string(params.size());
  out += '\0';
  for (const DynamicParam& p : params) {
    out += p.name;
    out += '\0';
    out += p.value;
    out += '\0';
  }
  return true;
}

bool WriteRuntimeArchive(const std::string& folder, const std::string& outPath,
                         const rsa_key* signingKey, int preset, int threads, std::string& error) {
  return ArchiveFolder(folder, outPath, signingKey, preset, threads, error);
}

// Works from cheap to costly: options, tail fields, parameters and icon are settled in memory,
// then the archives are compressed in a scratch folder, and the bundle path is touched last. A
// failure before ClearBundlePath therefore leaves an earlier bundle in place.
bool WrapApplication(const WrapOptions& options, std::string& error) {
  if (!CheckWrapOptions(options, error)) return false;
  if (!options.runtime.empty() && !options.runtimeMadeHere &&
      !CheckRuntime(options.runtime, options.signingKey, options.scratchRoot, options.progress,
                    error)) {
    return false;
  }
  std::error_code ec;
  if (!fs::is_regular_file(options.wrapperProgram, ec)) {
    error = "no wrapper program at " + options.wrapperProgram;
    return false;
  }

  TailFields fields;
  fields.appName = options.appName;
  fields.appVersion = options.appVersion;
  fields.jreVersion = options.jreVersion;
  fields.guVersion = options.guVersion;
  fields.minSplashMs = options.minSplashMs;
  fields.signaturePublicKey = "";
  // Without a signing key the public key field stays empty text.
  if (options.signingKey) {
    std::optional<std::string> hex = PublicKeyHex(*options.signingKey);
    if (!hex) {
      error = "cannot take the public key from the signing key";
      return false;
    }
    fields.signaturePublicKey = *hex;
  }
  fields.canOverrideSplash = options.canOverrideSplash ? "1" : "0";
  fields.installType = options.installType;
  fields.silentParameter = options.silentParameter;
  fields.requiredJavaVersion = options.requiredJavaVersion;
  fields.updateUrl = options.updateUrl;
  // Off is written as empty text here, whereas canOverrideSplash above writes 0.
  fields.skipSystemJre = options.skipSystemJre ? "1" : "";
  // Tested before anything is compressed, so that a bad field is reported at once.
  if (std::optional<std::string> bad = CheckTailFields(fields)) {
    error = *bad;
    return false;
  }
  std::string params;
  if (!ParamsFileBytes(options.params, params, error)) return false;
  // Stays empty when no icon was given; WriteBundle takes that as the sign to write no icon file.
  std::string icns;
  if (!options.iconPng.empty()) {
    IconImage icon;
    if (!ReadIconPng(options.iconPng, icon, error) || !IcnsBytes(icon, icns, error)) return false;
  }

  // Must live until WriteBundle has returned: `entries` holds paths inside this folder, not the
  // bytes of the entries.
  ScratchFolder scratch;
  if (!scratch.Make(error, options.scratchRoot)) return false;
  auto At = [&scratch](const std::string& name) { return scratch.path() + "/" + name; };
  std::vector<std::string> entries;
  // Makes one tail entry in two steps: the folder is compressed to entryN.xz, and that archive is
  // then wrapped as a plain file in entryN. The index only names the scratch files; the place in
  // the tail comes from the order in which paths are added to `entries`.
  auto nested = [&](int index, const std::string& folder, const std::string& name,
                    const std::string& what) {
    std::string archive = At("entry" + std::to_string(index) + ".xz");
    std::string entry = At("entry" + std::to_string(index));
    if (!ArchiveFolder(folder, archive, options.signingKey, options.preset, options.threads, error,
                       options.progress, what) ||
        !WriteNestedEntry(archive, name + ".p2.l2", entry, options.keepArchivesFolder, error)) {
      return false;
    }
    entries.push_back(entry);
    return true;
  };
  // Fills a place in the tail that has nothing to install, so the entries after it keep their
  // positions.
  auto empty = [&](int index) {
    std::string entry = At("entry" + std::to_string(index));
    if (!WriteEmptyEntry("Quvelta-unused-" + std::to_string(index), entry, error)) return false;
    entries.push_back(entry);
    return true;
  };

  // Splits the component over three folders, because each entry is made from a whole folder: the
  // LZMA tool and the splash image get one each, and the rest shares the third.
  if (!options.componentFolder.empty()) {
    fs::path component = options.componentFolder;
    std::string lzma = At("lzma"), splash = At("splash"), rest = At("component");
    if (!CopyInto(component / kLzmaTool, fs::path(lzma) / kLzmaTool, error) ||
        !CopyInto(component / kNativeSplash, fs::path(splash) / kNativeSplash, error)) {
      return false;
    }
    fs::create_directories(rest, ec);
    for (const fs::directory_entry& e : fs::directory_iterator(component, ec)) {
      std::string name = e.path().filename().string();
      // These two have entries of their own and would otherwise be packed twice. Only names at the
      // top of the component are compared.
      if (name == kLzmaTool || name == kNativeSplash) continue;
      if (!CopyInto(e.path(), fs::path(rest) / name, error)) return false;
    }
    if (ec) {
      error = "cannot list " + options.componentFolder + ": " + ec.message();
      return false;
    }
    // The chain runs from left to right and stops at the first failure, which keeps entries 1 to 5
    // in order.
    if (!nested(1, lzma, kLzmaTool, "the LZMA tool") ||
        !nested(2, splash, "nativesplash", "the splash image") ||
        !nested(3, rest, "component", "the component") || !empty(4) || !empty(5)) {
      return false;
    }
  }
  // Does not go through nested(), which compresses a folder in every case: the runtime may already
  // be an archive, and is then wrapped as it is.
  if (!options.runtime.empty()) {
    std::string archive;
    if (!RuntimeArchive(options.runtime, At("runtime.xz"), options.signingKey, options.preset,
                        options.threads, archive, error, options.progress)) {
      return false;
    }
    std::string entry = At("entry6");
    if (!WriteNestedEntry(archive, "runtime.p2.l2", entry, options.keepArchivesFolder, error)) {
      return false;
    }
    entries.push_back(entry);
  }
  // Comes after the runtime, so that the application follows it in the tail.
  if (!options.appFolder.empty()) {
    if (!nested(7, options.appFolder, "app", "the application") || !empty(8)) return false;
  }

  fs::path bundle = options.bundlePath;
  // Done only once all archives exist, so a failed compression does not cost the user the earlier
  // bundle.
  if (!ClearBundlePath(bundle, error)) return false;
  // What is made from here on goes again when the bundle cannot be finished
  // or the packager is interrupted: the bundle and the folders above it that
  // this run makes.
  fs::path made = fs::absolute(bundle, ec);
  // Climbs to the topmost folder that does not exist yet. With /a present and the bundle at
  // /a/b/c/X.app, `made` goes to /a/b/c and then /a/b, and stops because /a exists. Comparing a
  // path with its own parent ends the climb at the root.
  while (made.has_parent_path() && made.parent_path() != made &&
         !fs::exists(fs::symlink_status(made.parent_path(), ec))) {
    made = made.parent_path();
  }
  // Registered before WriteBundle makes its first folder, so there is no moment at which something
  // new is on disk but not listed for removal.
  RemoveOnInterrupt(made.string());
  bool written = WriteBundle(options, fields, entries, params, icns, error);
  // The removal runs while the path is still registered, so an interrupt during the cleanup is
  // covered too.
  if (!written) fs::remove_all(made, ec);
  // Needed after success as well: a finished bundle must not be removed by a later interrupt.
  KeepOnInterrupt(made.string());
  return written;
}

namespace {

// Expects the bundle path to be cleared. On failure it leaves what it has written so far, and
// WrapApplication removes it.
bool WriteBundle(const WrapOptions& options, const TailFields& fields,
                 const std::vector<std::string>& entries, const std::string& params,
                 const std::string& icns, std::string& error) {
  std::error_code ec;
  fs::path bundle = options.bundlePath;
  fs::path contents = bundle / "Contents";
  fs::create_directories(contents / "MacOS", ec);
  if (!ec) fs::create_directories(contents / "Resources", ec);
  if (ec) {
    error = "cannot create " + contents.string() + ": " + ec.message();
    return false;
  }
  // This one name serves the executable, the icon file and the property list, which have to agree.
  std::string program = options.programName.empty() ? options.appName : options.programName;
  fs::path programPath = contents / "MacOS" / program;
  // With the tail in Resources the program is a plain copy of the wrapper; otherwise program and
  // tail are written as one file.
  if (options.tailInResources) {
    fs::copy_file(options.wrapperProgram, programPath, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      error = "cannot copy " + options.wrapperProgram + ": " + ec.message();
      return false;
    }
    // Makes the program executable whatever mode the given wrapper file had.
    chmod(programPath.c_str(), 0755);
    if (!WriteTailFile((contents / "Resources" / "Tail").string(), fields, entries, error)) {
      return false;
    }
  } else if (!WriteProgramWithTail(options.wrapperProgram, programPath.string(), fields, entries,
                                   error)) {
    return false;
  }
  fs::path paramsPath = contents / "Resources" / "AppParams.excludefromsigning";
  if (!WriteWholeFile(paramsPath, params, error)) return false;
  if (!icns.empty() &&
      !WriteWholeFile(contents / "Resources" / IconFileName(program), icns, error)) {
    return false;
  }
  return WriteBundlePlist(contents / "Info.plist", options, program, error);
}

}  // namespace

// Checks the names, then the runtime, and writes into outFolder only after that, the archive
// before the version file. For the name jre and version 12 the files are
// Quvelta-jre-12-archive.p2.l2 and Quvelta-jre-version.txt.
bool PublishRuntime(const PublishOptions& options, std::string& error) {
  if (!IsDecimal(options.version) || options.version.size() > kMaxVersionFileText) {
    error = "the runtime version must be a decimal number of at most 50 digits";
    return false;
  }
  // The name stands between '-' signs in both file names, so it must not hold one itself.
  if (std::optional<std::string> bad =
          FolderNameError(options.jreName, "the runtime name", "--jre-name")) {
    error = *bad;
    return false;
  }
  if (!options.runtimeMadeHere &&
      !CheckRuntime(options.runtime, options.signingKey, "", options.progress, error)) {
    return false;
  }
  std::error_code ec;
  fs::create_directories(options.outFolder, ec);
  if (ec) {
    error = "cannot create " + options.outFolder + ": " + ec.message();
    return false;
  }
  fs::path out = options.outFolder;
  fs::path archive =
      out / ("Quvelta-" + options.jreName + "-" + options.version + "-archive.p2.l2");
  fs::path versionFile = out / ("Quvelta-" + options.jreName + "-version.txt");
  std::string made;
  // Written under a scratch name first: a server must never offer half an
  // archive under its final name.
  std::string partial = archive.string() + ".partial";
  if (!RuntimeArchive(options.runtime, partial, options.signingKey, options.preset, options.threads,
                      made, error, options.progress)) {
    // Only the compression of a folder can fail here, so what is removed is this run's own
    // unfinished file. An error from the removal is ignored in favour of the first one.
    fs::remove(partial, ec);
    return false;
  }
  // Equal paths mean the archive was compressed here and can be moved; the rename stays within
  // outFolder and so needs no copying. Otherwise `made` is the user's own archive, which has to
  // stay where it is.
  if (made == partial) {
    fs::rename(partial, archive, ec);
  } else {
    fs::copy_file(made, archive, fs::copy_options::overwrite_existing, ec);
  }
  if (ec) {
    error = "cannot write " + archive.string() + ": " + ec.message();
    return false;
  }
  // The version file goes last, so it never names an archive that is not
  // there yet.
  std::ofstream text(versionFile);
  text << options.version << "\n";
  text.close();
  // Tested after the close, so that a failed open, write or flush is noticed.
  if (!text) {
    error = "cannot write " + versionFile.string();
    return false;
  }
  return true;
}

}  // namespace qv::packager
