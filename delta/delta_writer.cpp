/*
 * Builds one signed delta file by scanning two version folders, choosing for each new file the
 * cheapest way to carry it, and streaming the result through one encoder. Write scans both folders
 * first, indexes the old files by path, digest and last name part, then emits header, old-file
 * list, base digest and new entries in a fixed order. A shared Status stops further output after
 * the first failure. XzOut must be used in the order Open, Put calls, Finish, Sign, because the
 * signature covers the finished compressed bytes. MakeDelta wraps this with cleanup and the final
 * size.
 */
#include "delta/delta_writer.h"

#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>

#include "delta/delta_format.h"
#include "delta/folder_scan.h"
#include "delta/patch.h"
#include "integrity/signing.h"

namespace qv::delta {

namespace {

// Without a slash, rfind gives npos, and adding 1 wraps to 0, so "a.so" comes back whole;
// "lib/a.so" gives "a.so".
std::string LastPart(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// The body goes through the .xz encoder into the file, the mixed digest
// over what is written.
class XzOut {
 public:
  // Covers early returns too: LZMA_STREAM_INIT makes lzma_end valid on an encoder that never
  // started, and fd_ is -1 when there is nothing left to close.
  ~XzOut() {
    lzma_end(&stream_);
    if (fd_ >= 0) close(fd_);
  }

  Status Open(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
    // link's target is not truncated.
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return Status::System("cannot create " + path + " (" + strerror(errno) + ")");
    // Preset 9: a 64 MiB dictionary, what the reader's memory limit allows.
    if (lzma_easy_encoder(&stream_, 9, LZMA_CHECK_CRC64) != LZMA_OK || !InitArchiveHash(hash_)) {
      return Status::System("the delta's encoder cannot start");
    }
    return Status::Ok();
  }

  Status Put(const void* bytes, size_t n) { return Code(bytes, n, LZMA_RUN); }
  Status U32(uint32_t v) { return LittleEndian(v, 4); }
  Status U64(uint64_t v) { return LittleEndian(v, 8); }
  // The length goes first and no terminator follows, so a reader must take exactly that many
  // bytes.
  Status String(const std::string& s) {
    if (Status st = U32(static_cast<uint32_t>(s.size())); !st.ok()) return st;
    return Put(s.data(), s.size());
  }
  Status Finish() { return Code(nullptr, 0, LZMA_FINISH); }

  // The signature trailer, after Finish.
  Status Sign(const rsa_key& key) {
    // The trailer is signature, four-byte length, magic. It goes through Raw, so it is neither
    // compressed nor part of the digest being signed. With the length after the signature, a
    // reader can start at the end of the file and step back to it.
    std::optional<ArchiveDigest> digest = FinishArchiveHash(hash_);
    std::string error;
    std::optional<std::vector<unsigned char>> signature =
        digest ? SignArchiveDigest(*digest, key, &error) : std::nullopt;
    if (!signature) return Status::System("cannot sign the delta: " + error);
    uint8_t length[4];
    // Low byte first: a signature of 384 bytes (0x180) gives 80 01 00 00.
    for (int i = 0; i < 4; ++i) length[i] = static_cast<uint8_t>(signature->size() >> (8 * i));
    if (Status s = Raw(signature->data(), signature->size()); !s.ok()) return s;
    if (Status s = Raw(length, 4); !s.ok()) return s;
    if (Status s = Raw(kTrailerMagic.data(), kTrailerMagic.size()); !s.ok()) return s;
    if (fsync(fd_) != 0 || close(fd_) != 0) {
      fd_ = -1;
      return Status::System(std::string("cannot write the delta: ") + strerror(errno));
    }
    fd_ = -1;
    return Status::Ok();
  }

 private:
  // n must be at most 8, the size of b. U32(0x01020304) puts out 04 03 02 01 whatever the
  // machine's byte order.
  Status LittleEndian(uint64_t v, int n) {
    uint8_t b[8];
    for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return Put(b, static_cast<size_t>(n));
  }

  // write may take fewer bytes than asked, so the loop moves on by what was taken, and a call
  // interrupted by a signal is repeated.
  Status Raw(const void* bytes, size_t n) {
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
      ssize_t w = write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Status::System(std::string("cannot write the delta: ") + strerror(errno));
      p += w;
      n -= static_cast<size_t>(w);
    }
    return Status::Ok();
  }

  // Feeds the encoder and drains it in 64 KiB pieces, hashing each piece as it goes to the file.
  // With LZMA_RUN the encoder may keep input back for later calls; LZMA_FINISH loops until
  // everything held is out.
  Status Code(const void* bytes, size_t n, lzma_action action) {
    stream_.next_in = static_cast<const uint8_t*>(bytes);
    stream_.avail_in = n;
    for (;;) {
      uint8_t out[65536];
      stream_.next_out = out;
      stream_.avail_out = sizeof out;
      lzma_ret rc = lzma_code(&stream_, action);
      size_t made = sizeof out - stream_.avail_out;
      // Output is handled before rc is looked at, because the call that returns LZMA_STREAM_END
      // can also deliver the last bytes.
      if (made > 0) {
        UpdateArchiveHash(hash_, out, made);
        if (Status s = Raw(out, made); !s.ok()) return s;
      }
      if (rc == LZMA_STREAM_END) return Status::Ok();
      if (rc != LZMA_OK) return Status::System("the delta's encoder failed");
      if (action == LZMA_RUN && stream_.avail_in == 0) return Status::Ok();
    }
  }

  int fd_ = -1;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  hash_state hash_;
};

// The sequence of puts here is the body's format, so a change of order or width must be matched by
// whatever reads it.
Status Write(const std::string& oldFolder, const std::string& newFolder,
             const DeltaIdentity& identity, const rsa_key& key, const std::string& out,
             DeltaStats& stats) {
  std::vector<ScannedEntry> olds, news;
  if (Status s = ScanFolder(oldFolder, true, olds); !s.ok()) return s;
  if (Status s = ScanFolder(newFolder, true, news); !s.ok()) return s;
  std::map<std::string, const ScannedEntry*> oldByPath;
  std::map<ArchiveDigest, const ScannedEntry*> oldByDigest;
  std::map<std::string, const ScannedEntry*> oldByName;  // a file's last part
  for (const ScannedEntry& e : olds) {
    if (e.folder) continue;
    // The maps point into olds, which must not grow or be reordered while they are in use.
    oldByPath[e.path] = &e;
    // emplace keeps the first entry for a key, and olds is sorted, so among old files with equal
    // bytes the lowest path is kept. The same holds for equal names below.
    oldByDigest.emplace(e.digest, &e);
    oldByName.emplace(LastPart(e.path), &e);
  }

  XzOut xz;
  if (Status s = xz.Open(out); !s.ok()) return s;
  Status s = xz.Put(kBodyMagic.data(), kBodyMagic.size());
  if (s.ok()) s = xz.U32(kDeltaFormatVersion);
  if (s.ok()) s = xz.String(identity.role);
  if (s.ok()) s = xz.String(identity.name);
  if (s.ok()) s = xz.U64(static_cast<uint64_t>(identity.fromVersion));
  if (s.ok()) s = xz.U64(static_cast<uint64_t>(identity.toVersion));
  if (s.ok()) s = xz.U32(static_cast<uint32_t>(oldByPath.size()));
  for (const auto& [path, e] : oldByPath) {
    if (!s.ok()) break;
    s = xz.String(path);
    if (s.ok()) s = xz.U64(e->size);
    // The list has just the first kShortDigestBytes of each digest; the version digest that
    // follows is computed from the full ones.
    if (s.ok()) s = xz.Put(e->digest.data(), kShortDigestBytes);
  }
  std::optional<ArchiveDigest> base = VersionDigest(olds);
  if (!base) return Status::System("the old version's digest cannot start");
  if (s.ok()) s = xz.Put(base->data(), base->size());
  // This count includes folders, while the old count above is of files alone.
  if (s.ok()) s = xz.U32(static_cast<uint32_t>(news.size()));
  // In path order a folder precedes its contents, since "lib" sorts before "lib/a".
  for (const ScannedEntry& e : news) {
    if (!s.ok()) break;
    auto header = [&](DeltaKind kind) {
      uint8_t k = static_cast<uint8_t>(kind);
      Status st = xz.Put(&k, 1);
      if (st.ok()) st = xz.String(e.path);
      if (st.ok()) st = xz.U32(e.mode);
      // Size and digest accompany entries with a payload. A kSame entry names an old path instead,
      // whose size is already in the list.
      bool carried = kind == DeltaKind::kPatch || kind == DeltaKind::kWhole;
      if (st.ok() && carried) st = xz.U64(e.size);
      if (st.ok() && carried) st = xz.Put(e.digest.data(), e.digest.size());
      return st;
    };
    if (e.folder) {
      s = header(DeltaKind::kFolder);
      ++stats.folders;
      continue;
    }
    stats.newBytes += e.size;
    const ScannedEntry* same = nullptr;
    // Mode is not compared: a file whose permissions alone changed is still kSame, and its header
    // carries the new mode. If old "a/x" and "b/x" have equal bytes, an unchanged "b/x" names
    // itself, while a new "c/x" with those bytes names "a/x".
    if (auto it = oldByPath.find(e.path); it != oldByPath.end() && it->second->digest == e.digest) {
      same = it->second;
    } else if (auto d = oldByDigest.find(e.digest); d != oldByDigest.end()) {
      same = d->second;
    }
    if (same) {
      s = header(DeltaKind::kSame);
      if (s.ok()) s = xz.String(same->path);
      ++stats.same;
      continue;
    }
    std::vector<uint8_t> bytes;
    if (s = ReadWholeFile(newFolder + "/" + e.path, bytes); !s.ok()) break;
    // From here base is the old file to patch against, hiding the version digest of the same name.
    // A changed "lib/a.so" uses its old self; a new "lib64/a.so" falls back to the old "lib/a.so".
    const ScannedEntry* base = nullptr;
    if (auto it = oldByPath.find(e.path); it != oldByPath.end()) {
      base = it->second;
    } else if (auto n = oldByName.find(LastPart(e.path)); n != oldByName.end()) {
      base = n->second;
    }
    std::vector<uint8_t> patch;
    if (base) {
      std::vector<uint8_t> old;
      if (s = ReadWholeFile(oldFolder + "/" + base->path, old); !s.ok()) break;
      if (s = MakePatch(old, bytes, PatchLevel(e.size), patch); !s.ok()) break;
    }
    // Sizes are compared before the .xz encoder sees them, and a tie goes whole: a 1000-byte patch
    // for a 1000-byte file is dropped.
    if (base && patch.size() < bytes.size()) {
      s = header(DeltaKind::kPatch);
      if (s.ok()) s = xz.String(base->path);
      if (s.ok()) s = xz.U64(patch.size());
      if (s.ok()) s = xz.Put(patch.data(), patch.size());
      ++stats.patched;
    } else {
      s = header(DeltaKind::kWhole);
      if (s.ok()) s = xz.U64(bytes.size());
      if (s.ok()) s = xz.Put(bytes.data(), bytes.size());
      ++stats.whole;
    }
  }
  // The end mark is inside the compressed body, so it must precede Finish, and Finish must precede
  // Sign for the digest to cover the encoder's last output.
  if (s.ok()) s = xz.Put(kEndMagic.data(), kEndMagic.size());
  if (s.ok()) s = xz.Finish();
  if (s.ok()) s = xz.Sign(key);
  return s;
}

}  // namespace

Status MakeDelta(const std::string& oldFolder, const std::string& newFolder,
                 const DeltaIdentity& identity, const rsa_key& key, const std::string& out,
                 DeltaStats* stats) {
  DeltaStats local;
  Status s = Write(oldFolder, newFolder, identity, key, out, local);
  if (!s.ok()) {
    // Runs for failures before the file was opened as well, so an earlier delta at this path goes
    // too. XzOut has already been destroyed by then.
    unlink(out.c_str());
    return s;
  }
  // Opening at the end makes tellg the file's length, signature trailer included.
  std::ifstream written(out, std::ios::binary | std::ios::ate);
  local.deltaBytes = static_cast<uint64_t>(written.tellg());
  if (stats) *stats = local;
  return Status::Ok();
}

}  // namespace qv::delta
