/*
 * Builds a new version in two stages: first the installed files are held against the header, then
 * the delta's entries are turned one by one into files under `folder`. ApplyDelta drives the body
 * reader, and CheckBase gives it a map of old files by path, from which later entries look up the
 * base they name. Files to be written go through NewFile, opened, written and closed in that
 * order, with the digest judged at the close. Entries that can be taken unchanged are just
 * collected during the loop and handed to `take` in one call after it.
 */
#include "delta/delta_apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "delta/folder_scan.h"
#include "delta/patch.h"
#include "integrity/signing.h"

namespace qv::delta {

namespace {

// A patch is only carried when smaller than its file; a little slack for
// a frame's own header.
constexpr uint64_t kPatchSlack = 4096;

// Makes the folders above `relative`, not its last part: for "a/b/c.txt" it makes root/a, then
// root/a/b. Paths share parents, so EEXIST is the normal case from the second file on.
Status MakeParents(const std::string& root, const std::string& relative) {
  for (size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    std::string folder = root + "/" + relative.substr(0, slash);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      return Status::System("cannot create " + folder + " (" + strerror(errno) + ")");
    }
  }
  return Status::Ok();
}

// A new file of the version being built; its bytes are checked against the
// digest before it counts.
class NewFile {
 public:
  // Closes what an early return left open; after Close has taken the descriptor, `fd_` is -1 and
  // nothing happens here.
  ~NewFile() {
    if (fd_ >= 0) close(fd_);
  }
  Status Open(const std::string& path, uint32_t mode) {
    path_ = path;
    // O_EXCL makes a path that already exists an error, so nothing is overwritten. The mode stays
    // 0600 until Close has matched the content.
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return Fail("cannot create");
    mode_ = mode;
    return InitArchiveHash(hash_) ? Status::Ok() : Status::System("the file digest cannot start");
  }
  Status Write(std::span<const uint8_t> bytes) {
    // Hashed once for the whole span, before the loop, so that a short write or an EINTR retry
    // does not feed the same bytes to the digest twice.
    UpdateArchiveHash(hash_, bytes.data(), bytes.size());
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = write(fd_, bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail("cannot write");
      at += static_cast<size_t>(n);
      written_ += static_cast<uint64_t>(n);
    }
    return Status::Ok();
  }
  // Ends the digest, so it can be called once per file. A mismatch returns before the mode is set,
  // leaving the file at 0600 and the descriptor to the destructor.
  Status Close(const NewEntry& e) {
    std::optional<ArchiveDigest> digest = FinishArchiveHash(hash_);
    if (written_ != e.size || !digest || *digest != e.digest) {
      return Status::Refused(e.path + " does not match its digest once rebuilt");
    }
    // The umask must not narrow what the archive's extraction would give.
    if (fchmod(fd_, mode_) != 0) return Fail("cannot set the mode of");
    // `fd_` is cleared before close so that the destructor cannot close the number again, even
    // when close fails. That failure counts, since a delayed write error may first show here.
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) return Fail("cannot write");
    return Status::Ok();
  }

 private:
  Status Fail(const char* what) {
    return Status::System(std::string(what) + " " + path_ + " (" + strerror(errno) + ")");
  }
  std::string path_;
  int fd_ = -1;
  uint32_t mode_ = 0;
  uint64_t written_ = 0;
  hash_state hash_;
};

std::string Describe(const std::string& role, const std::string& name, int64_t from, int64_t to) {
  return role + " " + name + " " + std::to_string(from) + " to " + std::to_string(to);
}

// The installed version against the delta's list of old files and the
// old version's digest; `checked` gets each old file's size and digest.
Status CheckBase(const std::string& from, const DeltaHeader& header, const ApplyOptions& options,
                 std::map<std::string, ScannedEntry>& checked) {
  const std::vector<OldFile>& olds = header.oldFiles;
  std::vector<ScannedEntry> installed;
  if (Status s = ScanFolder(from, false, installed); !s.ok()) {
    // A refusal by the scan is reworded as a base that differs; other failures, such as I/O
    // errors, pass through with their own code.
    return s.code() == Status::Code::kRefused
               ? Status::Refused("the installed version differs from the delta's base: " +
                                 s.message())
               : s;
  }
  std::set<std::string> named;
  for (const OldFile& f : olds) named.insert(f.path);
  // The pointers lead into `installed`, which must not change while this map is in use.
  std::map<std::string, const ScannedEntry*> byPath;
  for (const ScannedEntry& e : installed) {
    if (e.folder) continue;
    // The exemption is for unnamed files: one the delta does name is checked below whatever
    // isRunFile says. Folders were skipped above, so an extra folder does not refuse the base.
    if (!named.count(e.path) && options.isRunFile && options.isRunFile(e.path)) continue;
    if (!named.count(e.path)) {
      return Status::Refused("the installed version differs from the delta's base: " + e.path +
                             " was added");
    }
    byPath[e.path] = &e;
  }
  std::vector<ScannedEntry> base;
  for (const OldFile& f : olds) {
    auto it = byPath.find(f.path);
    if (it == byPath.end()) {
      return Status::Refused("the installed version differs from the delta's base: " + f.path +
                             " is missing");
    }
    std::string error;
    std::optional<ArchiveDigest> digest;
    // A file of another size is not hashed at all: `digest` and `error` both stay empty, which
    // reads as "was changed" below. A digest missing with an error set is a failed read, reported
    // as kSystem instead.
    if (it->second->size == f.size) digest = MixedDigestOfFile(from + "/" + f.path, &error);
    if (!digest && !error.empty()) return Status::System(error);
    if (!digest || !std::equal(f.shortDigest.begin(), f.shortDigest.end(), digest->begin())) {
      return Status::Refused("the installed version differs from the delta's base: " + f.path +
                             " was changed");
    }
    ScannedEntry e = *it->second;
    e.digest = *digest;
    // `base` follows the order of the header's list, which ReadHeader has required to be sorted by
    // path; the version digest is computed over it in that order.
    base.push_back(e);
    checked[f.path] = e;
  }
  // The short digests only name a file that differs; this checks them all.
  std::optional<ArchiveDigest> whole = VersionDigest(base);
  if (!whole || *whole != header.baseDigest) {
    return Status::Refused("the installed version differs from the delta's base");
  }
  return Status::Ok();
}

}  // namespace

// Nothing is written to `folder` until the header, the identity and the whole base have passed.
// After that, the first failing step ends the call.
Status ApplyDelta(DeltaFile& delta, const DeltaIdentity& expected, const std::string& from,
                  const std::string& folder, const TakeFiles& take, ApplyStats* stats,
                  const ApplyOptions& options) {
  ApplyStats local;
  DeltaBodyReader& body = delta.body();
  DeltaHeader header;
  if (Status s = body.ReadHeader(header); !s.ok()) return s;
  if (header.role != expected.role || header.name != expected.name ||
      header.fromVersion != expected.fromVersion || header.toVersion != expected.toVersion) {
    return Status::Refused(
        "the delta is of " +
        Describe(header.role, header.name, header.fromVersion, header.toVersion) + ", not of " +
        Describe(expected.role, expected.name, expected.fromVersion, expected.toVersion));
  }
  std::map<std::string, ScannedEntry> bases;
  if (Status s = CheckBase(from, header, options, bases); !s.ok()) return s;

  std::vector<std::string> taken;
  std::vector<uint8_t> chunk(1 << 20);
  for (;;) {
    NewEntry e;
    bool more = false;
    if (Status s = body.Next(e, &more); !s.ok()) return s;
    if (!more) break;
    std::string target = folder + "/" + e.path;
    if (Status s = MakeParents(folder, e.path); !s.ok()) return s;
    if (e.kind == DeltaKind::kFolder) {
      // MakeParents may already have made this folder for an earlier entry, hence EEXIST is
      // accepted. The chmod then sets the mode in either case, free of the umask that mkdir
      // applies.
      if (mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) {
        return Status::System("cannot create " + target + " (" + strerror(errno) + ")");
      }
      if (chmod(target.c_str(), e.mode) != 0) {
        return Status::System("cannot set the mode of " + target + " (" + strerror(errno) + ")");
      }
      continue;
    }
    // Tested before `bases[e.base]` is used below, because operator[] would quietly add an empty
    // entry for an unknown path.
    if ((e.kind == DeltaKind::kSame || e.kind == DeltaKind::kPatch) && !bases.count(e.base)) {
      return Status::Refused("the delta builds " + e.path + " from " + e.base +
                             ", which is not among its old files");
    }
    if (e.kind == DeltaKind::kSame) {
      // The body carries neither value for a kSame entry; they are filled in from the checked base
      // so that Close can verify a copy like any other file.
      e.size = bases[e.base].size;
      e.digest = bases[e.base].digest;
      struct stat st {};
      std::string base = from + "/" + e.base;
      if (lstat(base.c_str(), &st) != 0) {
        return Status::System("cannot examine " + base + " (" + strerror(errno) + ")");
      }
      // A link shares the mode too: only a file at its own path whose mode
      // an install would give it anyway (the execute bits are every
      // installed file's) is linked; any other is copied and checked.
      if (e.base == e.path && ((st.st_mode & 07777) | 0111) == (e.mode | 0111)) {
        // With an installed mode of 0644 and an entry mode of 0755, both sides become 0755 and the
        // file is taken; with 0600 the left side is 0711, so it is copied.
        taken.push_back(e.path);
        ++local.taken;
        continue;
      }
      std::vector<uint8_t> bytes;
      if (Status s = ReadWholeFile(base, bytes); !s.ok()) return s;
      NewFile file;
      if (Status s = file.Open(target, e.mode); !s.ok()) return s;
      if (Status s = file.Write(bytes); !s.ok()) return s;
      if (Status s = file.Close(e); !s.ok()) return s;
      ++local.copied;
      local.bytesWritten += bytes.size();
      continue;
    }
    NewFile file;
    if (Status s = file.Open(target, e.mode); !s.ok()) return s;
    if (e.kind == DeltaKind::kWhole) {
      // A file of 2.5 MiB arrives as 1 MiB, 1 MiB and 0.5 MiB, then a zero that ends the loop. An
      // empty file breaks at once and is still checked by Close.
      for (;;) {
        size_t got = 0;
        if (Status s = body.ReadPayload(chunk, &got); !s.ok()) return s;
        if (got == 0) break;
        if (Status s = file.Write({chunk.data(), got}); !s.ok()) return s;
      }
      ++local.written;
    } else {
      // Checked before the buffer is allocated, so the patch's memory is bounded by the file's
      // size: a 1000-byte file admits a patch of at most 5096 bytes.
      if (e.payloadLength > e.size + kPatchSlack) {
        return Status::Refused("the patch of " + e.path + " is larger than the file");
      }
      std::vector<uint8_t> patch(e.payloadLength), base, rebuilt;
      size_t got = 0;
      // One call is enough here, as the buffer has exactly the payload's length and ReadPayload
      // fills what it can from it.
      if (Status s = body.ReadPayload(patch, &got); !s.ok()) return s;
      if (Status s = ReadWholeFile(from + "/" + e.base, base); !s.ok()) return s;
      if (Status s = ApplyPatch(base, patch, e.size, rebuilt); !s.ok()) {
        return Status::Refused(e.path + ": " + s.message());
      }
      if (Status s = file.Write(rebuilt); !s.ok()) return s;
      ++local.patched;
    }
    if (Status s = file.Close(e); !s.ok()) return s;
    local.bytesWritten += e.size;
  }
  // Next has reported the end by now, which includes the end marker, so a delta cut short fails
  // before any file is taken.
  if (!taken.empty()) {
    if (Status s = take(from, taken, folder); !s.ok()) return s;
  }
  // Set on success alone; after a failure the caller's stats are as they were. Taken files are not
  // part of bytesWritten.
  if (stats) *stats = local;
  return Status::Ok();
}

}  // namespace qv::delta
