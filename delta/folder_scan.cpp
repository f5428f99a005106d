/*
 * Lists a version's folder tree and computes the digests that identify its files and the version
 * as a whole. ScanFolder has Walk collect entries recursively in whatever order the system lists
 * them, then sorts by path. VersionDigest relies on that order and on digests having been asked
 * for in the scan.
 */
#include "delta/folder_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "integrity/signing.h"

namespace qv::delta {

namespace {

// relative is empty for the root itself, so paths in out never begin with a slash. On failure,
// entries found so far stay in out.
Status Walk(const std::string& root, const std::string& relative, bool digests,
            std::vector<ScannedEntry>& out) {
  std::string folder = relative.empty() ? root : root + "/" + relative;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return Status::System("cannot list " + folder + " (" + strerror(errno) + ")");
  // Names are gathered and the handle closed before any recursion, so a deep tree holds one
  // directory open at a time.
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    ScannedEntry entry;
    entry.path = relative.empty() ? name : relative + "/" + name;
    std::string full = root + "/" + entry.path;
    struct stat st {};
    // lstat reports a link as a link, which lets the type check below refuse it instead of
    // following it.
    if (lstat(full.c_str(), &st) != 0) {
      return Status::System("cannot examine " + full + " (" + strerror(errno) + ")");
    }
    // Drops the file type bits: 0100755 becomes 0755, with set-id and sticky bits kept.
    entry.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      entry.folder = true;
      out.push_back(entry);
      if (Status s = Walk(root, entry.path, digests, out); !s.ok()) return s;
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      return Status::Refused(full + " is neither a folder nor a regular file");
    }
    entry.size = static_cast<uint64_t>(st.st_size);
    if (digests) {
      std::string error;
      std::optional<ArchiveDigest> digest = MixedDigestOfFile(full, &error);
      if (!digest) return Status::System(error);
      entry.digest = *digest;
    }
    out.push_back(std::move(entry));
  }
  return Status::Ok();
}

}  // namespace

Status ScanFolder(const std::string& root, bool digests, std::vector<ScannedEntry>& out) {
  out.clear();
  if (Status s = Walk(root, "", digests, out); !s.ok()) return s;
  // Comparison is by byte, so "lib-x" falls between "lib" and "lib/a": a folder comes before its
  // contents, but not always directly.
  std::sort(out.begin(), out.end(),
            [](const ScannedEntry& a, const ScannedEntry& b) { return a.path < b.path; });
  return Status::Ok();
}

Status ReadWholeFile(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::System("cannot open " + path);
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return Status::System("cannot read " + path);
  return Status::Ok();
}

// Modes and folders do not enter the digest, so versions differing in those alone get the same
// one.
std::optional<ArchiveDigest> VersionDigest(const std::vector<ScannedEntry>& files) {
  hash_state state;
  if (!InitArchiveHash(state)) return std::nullopt;
  for (const ScannedEntry& f : files) {
    if (f.folder) continue;
    uint8_t size[8];
    for (int i = 0; i < 8; ++i) size[i] = static_cast<uint8_t>(f.size >> (8 * i));
    // The extra byte is the string's NUL, which marks where the path ends and the size begins.
    UpdateArchiveHash(state, f.path.c_str(), f.path.size() + 1);
    UpdateArchiveHash(state, size, sizeof size);
    UpdateArchiveHash(state, f.digest.data(), f.digest.size());
  }
  return FinishArchiveHash(state);
}

std::optional<ArchiveDigest> DigestOf(std::span<const uint8_t> bytes) {
  hash_state state;
  if (!InitArchiveHash(state)) return std::nullopt;
  UpdateArchiveHash(state, bytes.data(), bytes.size());
  return FinishArchiveHash(state);
}

}  // namespace qv::delta
