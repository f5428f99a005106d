/*
 * Turns a signed, compressed delta file into checked header and entry structures. DeltaFile::Open
 * verifies the signature over the compressed bytes and then sets up a Source, which decodes them
 * on demand; DeltaBodyReader pulls the decoded bytes through the ByteSource interface and applies
 * the format's rules as it parses. The reader is a forward-only state machine: ReadHeader first,
 * then Next until it reports no more, with the payload of an entry consumed in between. Its
 * counters of entries and payload bytes left are what keep the calls in step with the stream.
 */
#include "delta/delta_reader.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "integrity/signature.h"

namespace qv::delta {

// ---------------------------------------------------------------- Body

namespace {

// Starts from the last byte, the most significant one: 2c 01 00 00 gives 0, 0, 1 and then 0x12c,
// which is 300. `n` may be at most 8.
uint64_t LittleEndian(const uint8_t* b, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

bool IsDeltaPath(std::string_view path) {
  if (path.empty() || path.size() > kPathLimit) return false;
  size_t start = 0;
  // The bound is `<=` so that a trailing slash is caught: for "a/", `start` becomes 2, equal to
  // the size, and the part there is empty. For "a/b" it ends at 4, past the size, and the loop
  // stops.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return path.find('\0') == std::string_view::npos;
}

Status DeltaBodyReader::ReadU32(uint32_t& v) {
  uint8_t b[4];
  if (Status s = source_.Read(b); !s.ok()) return s;
  v = static_cast<uint32_t>(LittleEndian(b, 4));
  return Status::Ok();
}

Status DeltaBodyReader::ReadU64(uint64_t& v) {
  uint8_t b[8];
  if (Status s = source_.Read(b); !s.ok()) return s;
  v = LittleEndian(b, 8);
  return Status::Ok();
}

Status DeltaBodyReader::ReadString(std::string& s, size_t limit, const char* what) {
  uint32_t n = 0;
  if (Status st = ReadU32(n); !st.ok()) return st;
  // The length is judged before the resize, so a damaged one cannot cause a huge allocation. Empty
  // strings are refused too, which means role, name and paths have at least one byte.
  if (n == 0 || n > limit) {
    return Status::Refused(std::string("the delta's ") + what + " has " + std::to_string(n) +
                           " bytes");
  }
  s.resize(n);
  return source_.Read({reinterpret_cast<uint8_t*>(s.data()), s.size()});
}

Status DeltaBodyReader::ReadPath(std::string& s) {
  if (Status st = ReadString(s, kPathLimit, "path"); !st.ok()) return st;
  if (!IsDeltaPath(s)) return Status::Refused("the delta names the path " + s + ", not allowed");
  return Status::Ok();
}

// Reads the fields strictly in the order they are stored, with the format version ahead of
// everything whose layout could depend on it.
Status DeltaBodyReader::ReadHeader(DeltaHeader& out) {
  uint8_t magic[8];
  if (Status s = source_.Read(magic); !s.ok()) return s;
  if (std::string_view(reinterpret_cast<char*>(magic), 8) != kBodyMagic) {
    return Status::Refused("not a delta");
  }
  uint32_t version = 0;
  if (Status s = ReadU32(version); !s.ok()) return s;
  if (version != static_cast<uint32_t>(kDeltaFormatVersion)) {
    return Status::Refused("the delta's format version " + std::to_string(version) +
                           " is not known here");
  }
  uint64_t from = 0, to = 0;
  if (Status s = ReadString(out.role, kNameLimit, "role"); !s.ok()) return s;
  if (Status s = ReadString(out.name, kNameLimit, "name"); !s.ok()) return s;
  if (Status s = ReadU64(from); !s.ok()) return s;
  if (Status s = ReadU64(to); !s.ok()) return s;
  // A stored value with its top bit set turns negative here and is refused below. What passes
  // satisfies 0 <= from < to, so a delta from 3 to 3 is refused as well.
  out.fromVersion = static_cast<int64_t>(from);
  out.toVersion = static_cast<int64_t>(to);
  if (out.fromVersion < 0 || out.toVersion <= out.fromVersion) {
    return Status::Refused("the delta's versions are out of order");
  }
  uint32_t count = 0;
  if (Status s = ReadU32(count); !s.ok()) return s;
  if (count > kFileCountLimit) return Status::Refused("the delta names too many old files");
  out.oldFiles.clear();
  for (uint32_t i = 0; i < count; ++i) {
    OldFile f;
    if (Status s = ReadPath(f.path); !s.ok()) return s;
    if (Status s = ReadU64(f.size); !s.ok()) return s;
    if (Status s = source_.Read(f.shortDigest); !s.ok()) return s;
    if (f.size > kFileSizeLimit) return Status::Refused("the old file " + f.path + " is too large");
    // Comparing with `>=` enforces order and uniqueness in one test: a repeated path equals its
    // predecessor and fails. The order is that of std::string, by byte value, so "B" comes before
    // "a".
    if (!out.oldFiles.empty() && out.oldFiles.back().path >= f.path) {
      return Status::Refused("the delta's old files are not in order at " + f.path);
    }
    out.oldFiles.push_back(std::move(f));
  }
  if (Status s = source_.Read(out.baseDigest); !s.ok()) return s;
  // Kept in the member rather than in `out`, since Next counts it down.
  if (Status s = ReadU32(entriesLeft_); !s.ok()) return s;
  if (entriesLeft_ > kFileCountLimit) return Status::Refused("the delta names too many new files");
  // Set last, so that after a header that failed halfway Next still refuses to run.
  headerRead_ = true;
  return Status::Ok();
}

Status DeltaBodyReader::Next(NewEntry& out, bool* more) {
  *more = false;
  if (!headerRead_) return Status::Refused("the delta's header is not read");
  // Payload bytes lie between the entries in the stream; going on without consuming them would
  // parse file content as the next entry's fields.
  if (payloadLeft_ != 0) return Status::Refused("the previous entry's payload is not read");
  if (entriesLeft_ == 0) {
    // The marker alone is not enough: bytes after it are refused too. Reaching this point consumes
    // the marker, so a further call would look for another one and fail.
    uint8_t end[8];
    if (Status s = source_.Read(end); !s.ok()) return s;
    if (std::string_view(reinterpret_cast<char*>(end), 8) != kEndMagic || !source_.AtEnd()) {
      return Status::Refused("the delta does not end where its entries do");
    }
    return Status::Ok();
  }
  --entriesLeft_;
  // Clears what the caller's previous entry left behind; a kFolder entry reads no size, base or
  // payload length and would otherwise keep the old ones.
  out = NewEntry{};
  uint8_t kind = 0;
  if (Status s = source_.Read({&kind, 1}); !s.ok()) return s;
  if (kind < static_cast<uint8_t>(DeltaKind::kFolder) ||
      kind > static_cast<uint8_t>(DeltaKind::kWhole)) {
    return Status::Refused("the delta has an entry of unknown kind " + std::to_string(kind));
  }
  out.kind = static_cast<DeltaKind>(kind);
  if (Status s = ReadPath(out.path); !s.ok()) return s;
  // One set serves all kinds, so a folder and a file of the same path also count as a repeat.
  if (!seen_.insert(out.path).second) {
    return Status::Refused("the delta names " + out.path + " twice");
  }
  if (Status s = ReadU32(out.mode); !s.ok()) return s;
  // 07777 covers the nine permission bits with setuid, setgid and sticky; file type bits would
  // exceed it.
  if (out.mode > 07777) return Status::Refused("the delta gives " + out.path + " a bad mode");
  // The tests on kind are split in three because the fields are stored as size, digest, base,
  // payload length, and kPatch has all of them while kSame has the base alone.
  if (out.kind == DeltaKind::kPatch || out.kind == DeltaKind::kWhole) {
    if (Status s = ReadU64(out.size); !s.ok()) return s;
    if (out.size > kFileSizeLimit) return Status::Refused("the file " + out.path + " is too large");
    if (Status s = source_.Read(out.digest); !s.ok()) return s;
  }
  if (out.kind == DeltaKind::kSame || out.kind == DeltaKind::kPatch) {
    if (Status s = ReadPath(out.base); !s.ok()) return s;
  }
  if (out.kind == DeltaKind::kPatch || out.kind == DeltaKind::kWhole) {
    if (Status s = ReadU64(out.payloadLength); !s.ok()) return s;
    if (out.kind == DeltaKind::kWhole && out.payloadLength != out.size) {
      return Status::Refused("the new file " + out.path + " is not carried at its size");
    }
    if (out.payloadLength > kFileSizeLimit) {
      return Status::Refused("the patch of " + out.path + " is too large");
    }
    // Opens the payload to ReadPayload. For the other kinds it stays 0, so Next may follow
    // directly.
    payloadLeft_ = out.payloadLength;
  }
  *more = true;
  return Status::Ok();
}

Status DeltaBodyReader::ReadPayload(std::span<uint8_t> out, size_t* got) {
  // Capping at what is left keeps a large buffer from running into the next entry: with 300 bytes
  // left, a 1 MiB buffer gets 300. An empty `out` also yields 0, which a caller cannot tell from
  // the payload's end.
  size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), payloadLeft_));
  *got = 0;
  if (n == 0) return Status::Ok();
  if (Status s = source_.Read(out.first(n)); !s.ok()) return s;
  payloadLeft_ -= n;
  *got = n;
  return Status::Ok();
}

// The bytes have to be decoded to be passed over, since the compressed stream is read forward
// only; they are dropped chunk by chunk.
Status DeltaBodyReader::SkipPayload() {
  std::vector<uint8_t> chunk(65536);
  while (payloadLeft_ > 0) {
    size_t got = 0;
    if (Status s = ReadPayload(chunk, &got); !s.ok()) return s;
  }
  return Status::Ok();
}

// ---------------------------------------------------------------- File

namespace {

// The .xz decoder's memory: the packager's largest dictionary (64 MiB) and
// its buffers, never what a damaged header asks for.
constexpr uint64_t kDecoderMemoryLimit = uint64_t{80} << 20;

}  // namespace

// Owns the descriptor and the decoder. `stream.next_in` points into `input`, so that buffer must
// not be resized while decoding is under way.
struct DeltaFile::Source : ByteSource {
  int fd = -1;
  uint64_t left = 0;  // compressed bytes not yet read
  lzma_stream stream = LZMA_STREAM_INIT;
  bool ended = false;
  std::vector<uint8_t> input = std::vector<uint8_t>(65536);

  ~Source() override {
    // Works on a stream that was merely initialised as well, which is the case when Open returns
    // before the decoder is set up.
    lzma_end(&stream);
    if (fd >= 0) close(fd);
  }

  // Decodes into out; fewer bytes than asked only at the stream's end.
  Status Decode(std::span<uint8_t> out, size_t* got) {
    stream.next_out = out.data();
    stream.avail_out = out.size();
    while (stream.avail_out > 0 && !ended) {
      // Refills after the decoder has used up the previous input, as a read overwrites the buffer.
      // `left` counts the .xz stream alone, so the signature and trailer behind it do not reach
      // the decoder.
      if (stream.avail_in == 0 && left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(input.size(), left));
        ssize_t n = read(fd, input.data(), want);
        if (n <= 0) return Status::System(std::string("cannot read the delta: ") + strerror(errno));
        left -= static_cast<uint64_t>(n);
        stream.next_in = input.data();
        stream.avail_in = static_cast<size_t>(n);
      }
      // LZMA_FINISH tells the decoder that no more input will come. Without an end of stream it
      // then cannot progress and returns LZMA_BUF_ERROR, which is how a truncated stream is told
      // from a corrupt one. A stream needing more memory than the limit ends up among the refused.
      lzma_ret rc = lzma_code(&stream, left == 0 && stream.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
      if (rc == LZMA_STREAM_END) {
        ended = true;
      } else if (rc != LZMA_OK) {
        return rc == LZMA_BUF_ERROR ? Status::Incomplete("the delta's stream is cut short")
                                    : Status::Refused("the delta's stream does not decode (" +
                                                      std::to_string(rc) + ")");
      }
    }
    *got = out.size() - stream.avail_out;
    return Status::Ok();
  }

  Status Read(std::span<uint8_t> out) override {
    size_t got = 0;
    if (Status s = Decode(out, &got); !s.ok()) return s;
    if (got != out.size()) return Status::Incomplete("the delta ends early");
    return Status::Ok();
  }

  // Asks for one more byte, because the decoder may have delivered all data without having
  // processed the stream's closing part. If a byte does come it is lost, so this suits a point
  // where no reading follows. Input left over behind the stream's end also counts as not ended.
  bool AtEnd() override {
    uint8_t b = 0;
    size_t got = 0;
    return Decode({&b, 1}, &got).ok() && got == 0 && left == 0 && stream.avail_in == 0;
  }
};

// Both are defined here, where Source is a complete type; the header just declares it, and
// unique_ptr needs the full type to delete it.
DeltaFile::DeltaFile() = default;
DeltaFile::~DeltaFile() = default;

// Works from the end of the file to its start: trailer, signature, digest of the stream, then the
// decoder. `out` is assigned at the very end, so a failure leaves it untouched, and `source`
// closes the descriptor on every return.
Status DeltaFile::Open(const std::string& path, const rsa_key* key,
                       std::unique_ptr<DeltaFile>& out) {
  auto source = std::make_unique<Source>();
  source->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  int fd = source->fd;
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Status::System("cannot open the delta " + path + " (" + strerror(errno) + ")");
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint8_t tail[12];
  // The size test comes first, so the offset of the last 12 bytes cannot be negative. They hold
  // the signature's length in 4 bytes and the magic in 8.
  if (size < sizeof tail || pread(fd, tail, sizeof tail, st.st_size - 12) != 12) {
    return Status::Incomplete("the delta " + path + " is cut short");
  }
  uint32_t sigLength = static_cast<uint32_t>(LittleEndian(tail, 4));
  if (std::string_view(reinterpret_cast<char*>(tail + 4), 8) != kTrailerMagic) {
    return Status::Incomplete("the delta " + path + " has no signature at its end (cut short?)");
  }
  // The limit is tested before the sum, which keeps `sigLength + 12` from wrapping in 32 bits; the
  // sum in turn keeps the subtraction below from going under zero.
  if (sigLength == 0 || sigLength > kSignatureLimit || sigLength + 12 > size) {
    return Status::Refused("the delta's signature length is damaged");
  }
  // In a file of 10000 bytes with a 256-byte signature, the stream is the first 9732 bytes, the
  // signature starts at 9732 and the trailer at 9988.
  uint64_t bodyLength = size - 12 - sigLength;
  std::vector<uint8_t> signature(sigLength);
  if (pread(fd, signature.data(), sigLength, static_cast<off_t>(bodyLength)) !=
      static_cast<ssize_t>(sigLength)) {
    return Status::System("cannot read the delta's signature");
  }
  hash_state state;
  if (!InitArchiveHash(state)) return Status::System("the delta's digest cannot start");
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t at = 0; at < bodyLength;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bodyLength - at));
    ssize_t n = pread(fd, chunk.data(), want, static_cast<off_t>(at));
    if (n <= 0) return Status::System("cannot read the delta " + path);
    UpdateArchiveHash(state, chunk.data(), static_cast<size_t>(n));
    // Advances by what was actually read, so a short read is continued from where it stopped.
    at += static_cast<uint64_t>(n);
  }
  std::optional<ArchiveDigest> digest = FinishArchiveHash(state);
  // A null key refuses the delta instead of skipping the check, and the digest is tested before it
  // is dereferenced.
  if (!key || !digest || !VerifyArchiveSignature(signature.data(), sigLength, *digest, key)) {
    return Status::Refused("the delta's signature does not verify");
  }
  if (lzma_stream_decoder(&source->stream, kDecoderMemoryLimit, 0) != LZMA_OK) {
    return Status::System("the delta's decoder cannot start");
  }
  // The reads so far were by pread, which does not move the file position; decoding uses plain
  // read and depends on it standing at the stream's first byte.
  if (lseek(fd, 0, SEEK_SET) != 0) return Status::System("cannot read the delta " + path);
  source->left = bodyLength;
  std::unique_ptr<DeltaFile> file(new DeltaFile());
  // The reader keeps a reference to the Source object. Moving the unique_ptr on the next line does
  // not move that object, so the reference stays valid as long as the DeltaFile lives.
  file->reader_ = std::make_unique<DeltaBodyReader>(*source);
  file->source_ = std::move(source);
  out = std::move(file);
  return Status::Ok();
}

}  // namespace qv::delta
