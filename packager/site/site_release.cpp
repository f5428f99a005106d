/*
 * Reads, signs and replaces the files that clients fetch from an update site. Archives have to be
 * placed before the release is signed: placing one fills in the name, length and digest its entry
 * carries, and a release written earlier would name an archive clients cannot fetch yet. No state
 * is kept between calls; the site folder carries everything. Both ways of writing go through a
 * ".partial" sibling in the target's own folder, so the last step is a rename within one folder.
 */
#include "packager/site/site_release.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "integrity/signing.h"

namespace qv::packager {

namespace fs = std::filesystem;

// `out` is emptied first and filled only after the signature and the name have passed, so a failed
// read leaves no release behind in it.
bool ReadSiteRelease(const std::string& site, const std::string& appName, const rsa_key& key,
                     std::optional<update::Release>& out, std::string& error,
                     const std::vector<RsaKeyPtr>& alsoKeys) {
  out.reset();
  fs::path path = fs::path(site) / update::ReleaseFileName(appName);
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes;
  // One byte past the limit, so that a longer file is refused as such.
  bytes.resize(update::kReleaseFileLimit + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer ends the read with eofbit and failbit set, which is the normal
  // case, so only badbit counts as a read error. gcount() then cuts the buffer to the bytes really
  // read.
  if (in.bad()) {
    error = "cannot read " + path.string();
    return false;
  }
  bytes.resize(static_cast<size_t>(in.gcount()));
  update::Release release;
  std::string why;
  bool read = update::ReadRelease(bytes, &key, release, why);
  for (size_t i = 0; !read && i < alsoKeys.size(); ++i) {
    read = update::ReadRelease(bytes, alsoKeys[i].get(), release, why);
  }
  if (!read) {
    error = path.string() + ": " + why +
            "; publish into a site made with this --key, or remove the file to start the site anew";
    return false;
  }
  // A good signature does not settle this, since one key may sign the releases of several
  // applications.
  if (release.appName != appName) {
    error = path.string() + " is the release of '" + release.appName + "'";
    return false;
  }
  out = std::move(release);
  return true;
}

std::string ArchiveNamePart(const std::string& appName) {
  std::string part;
  // Goes byte by byte, so the length stays the same: a two-byte UTF-8 character whose bytes are
  // both refused becomes "__". Names that differ only in refused bytes give the same part.
  for (char c : appName) {
    part.push_back(update::IsReleaseName(std::string(1, c), false) ? c : '_');
  }
  return part;
}

bool DescribeSiteArchive(const std::string& path, update::ReleaseEntry& entry, std::string& error) {
  std::error_code ec;
  uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    error = "cannot read " + path + ": " + ec.message();
    return false;
  }
  std::optional<ArchiveDigest> digest = MixedDigestOfFile(path, &error);
  if (!digest) return false;
  // The entry is touched only once size and digest are both known; a failure leaves it as it was.
  entry.length = static_cast<int64_t>(size);
  entry.digest = *digest;
  entry.file = fs::path(path).filename().string();
  return true;
}

bool PlaceSiteArchive(const std::string& made, const std::string& site, const std::string& file,
                      update::ReleaseEntry& entry, std::string& error) {
  std::error_code ec;
  fs::create_directories(site, ec);
  if (ec) {
    error = "cannot create " + site + ": " + ec.message();
    return false;
  }
  fs::path target = fs::path(site) / file;
  fs::path partial = target.string() + ".partial";
  fs::remove(partial, ec);
  // A rename cannot cross file systems (a scratch folder in /tmp, a site on another disk), so a
  // failed one falls back to a copy, which leaves `made` where it is.
  fs::rename(made, partial, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(made, partial, fs::copy_options::overwrite_existing, ec);
  }
  if (!ec) fs::rename(partial, target, ec);
  if (ec) {
    fs::remove(partial, ec);
    error = "cannot write " + target.string() + ": " + ec.message();
    return false;
  }
  // Measured on the placed file rather than on `made`, so the entry describes what the site holds.
  return DescribeSiteArchive(target.string(), entry, error);
}

bool WriteSiteRelease(const update::Release& release, const std::string& site, const rsa_key& key,
                      std::string& error) {
  std::string body = update::ReleaseBody(release, error);
  if (body.empty()) return false;
  std::optional<ArchiveDigest> digest = update::ReleaseBodyDigest(body);
  if (!digest) {
    error = "the release file cannot be hashed";
    return false;
  }
  std::optional<std::vector<unsigned char>> signature = SignArchiveDigest(*digest, key, &error);
  if (!signature) return false;
  // Writes the very `body` that was hashed and signed; the signature covers no other text.
  return WriteSiteText(site, update::ReleaseFileName(release.appName),
                       update::ReleaseText(body, *signature), error);
}

bool WriteSiteText(const std::string& site, const std::string& name, const std::string& text,
                   std::string& error) {
  fs::path target = fs::path(site) / name;
  fs::path partial = target.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes what is still buffered, so a full disk shows in the stream's state before
    // the old file is replaced.
    out.close();
    if (!out) {
      error = "cannot write " + partial.string();
      return false;
    }
  }
  // Static servers take the file's size and modification second as its
  // validators (nginx's ETag and Last-Modified): a file replaced within the
  // second it was written, at the same size, would be answered "not
  // modified" to a client holding the old one. The new file's second is
  // always a later one.
  struct stat old {
  }, made{};
  // With both files at second 1000 the new one is set to 1001; an old file stamped ahead of the
  // clock, at 2000, gives 2001. This comes before the rename, so the new content appears with its
  // final time. UTIME_OMIT leaves the access time alone.
  if (stat(target.c_str(), &old) == 0 && stat(partial.c_str(), &made) == 0 &&
      made.st_mtim.tv_sec <= old.st_mtim.tv_sec) {
    timespec times[2] = {{0, UTIME_OMIT}, {old.st_mtim.tv_sec + 1, 0}};
    utimensat(AT_FDCWD, partial.c_str(), times, 0);
  }
  std::error_code ec;
  fs::rename(partial, target, ec);
  if (ec) {
    fs::remove(partial, ec);
    error = "cannot write " + target.string() + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace qv::packager
