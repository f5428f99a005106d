// Reading a delta (delta/delta_format.h): the signature is checked over
// the whole file first, and only then is the body decoded, entry by entry
// while it is used, so a large delta never sits in memory whole.
//
// DeltaBodyReader reads a decoded body from any ByteSource (the fuzz
// harness gives it memory); DeltaFile is a checked file with its LZMA
// decoder. Errors come back as Status: kIncomplete for a body that ends
// early, kRefused for anything that breaks the format's rules. A reader
// is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/status.h"
#include "delta/delta_format.h"

namespace qv::delta {

// Decoded body bytes in order.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills `out` whole; kIncomplete when the body ends first.
  virtual Status Read(std::span<uint8_t> out) = 0;
  // Whether the body has ended (no byte is left).
  virtual bool AtEnd() = 0;
};

class DeltaBodyReader {
 public:
  explicit DeltaBodyReader(ByteSource& source) : source_(source) {}

  // The magic, the version, the component and the old files' list.
  Status ReadHeader(DeltaHeader& out);
  // The next entry of the new version into `out`, true in `*more`; at the
  // end marker (which must end the body) `*more` is false. The payload of
  // a kPatch or kWhole entry must be read (ReadPayload) or skipped before
  // the next call.
  Status Next(NewEntry& out, bool* more);
  // Up to out.size() bytes of the current entry's payload, never past its
  // end; `*got` says how many. Zero at its end.
  Status ReadPayload(std::span<uint8_t> out, size_t* got);
  Status SkipPayload();
  uint64_t payloadLeft() const { return payloadLeft_; }

 private:
  Status ReadU32(uint32_t& v);
  Status ReadU64(uint64_t& v);
  Status ReadString(std::string& s, size_t limit, const char* what);
  Status ReadPath(std::string& s);

  ByteSource& source_;
  uint64_t payloadLeft_ = 0;
  uint32_t entriesLeft_ = 0;
  bool headerRead_ = false;
  std::set<std::string> seen_;  // new paths so far, for uniqueness
};

// A delta file whose signature has been checked, with its body's reader.
class DeltaFile {
 public:
  // Opens `path`, checks its trailer and its signature with `key` over
  // the mixed digest of the .xz stream, and readies the decoder. kRefused
  // when the signature does not verify or the trailer is damaged,
  // kIncomplete when the file is shorter than its trailer says, kSystem
  // when it cannot be read.
  static Status Open(const std::string& path, const rsa_key* key, std::unique_ptr<DeltaFile>& out);
  ~DeltaFile();

  DeltaBodyReader& body() { return *reader_; }

 private:
  DeltaFile();
  struct Source;
  std::unique_ptr<Source> source_;
  std::unique_ptr<DeltaBodyReader> reader_;
};

// Whether `path` may name a file of a version: 1 to kPathLimit bytes, no
// empty, "." or ".." part, no leading or trailing '/', no NUL.
bool IsDeltaPath(std::string_view path);

}  // namespace qv::delta
