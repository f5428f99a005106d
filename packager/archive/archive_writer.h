// The packaging side of the archive format (archive/archive_format.h):
// entries written in order, the mixed hash kept over every byte, the
// signature block, and whole folders written as compressed archives
// (compressor.h).
//
// Everything here runs on the calling thread and reports failure through
// results and an error text; nothing is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "integrity/signature.h"
#include "packager/archive/compressor.h"

namespace qv::packager {

// Writes the uncompressed archive bytes to a sink, hashing them as the
// unarchiver will. After a failed sink every call returns false.
class ArchiveWriter {
 public:
  explicit ArchiveWriter(ByteSink sink);

  // A folder entry (type 1): no length, no data.
  bool AddFolder(std::string_view path);
  // An entry of any type with its data; length 0 writes no data.
  bool AddData(int type, std::string_view path, std::span<const uint8_t> data);
  bool AddData(int type, std::string_view path, std::string_view data);
  // An entry whose data is the file at `diskPath`, streamed.
  bool AddFile(int type, std::string_view path, const std::string& diskPath, std::string* error);
  // Bytes as they are, hashed: for hand-made archives (a bare type field,
  // an empty type field that ends the archive, a truncated entry).
  bool AddRaw(std::span<const uint8_t> bytes);
  bool AddRaw(std::string_view bytes);

  // The mixed digest of everything written so far.
  ArchiveDigest Digest() const;

  // Appends the signature block, signed over everything written so far.
  bool Sign(const rsa_key& key, std::string* error);
  // Appends a signature block of the given field texts, not hashed (as the
  // block's fields never are): for archives that are made to fail.
  bool AddSignatureBlock(std::string_view signatureHex, std::string_view lengthText = "1",
                         std::string_view signatureLengthText = "1",
                         std::string_view typeText = "0");

  bool ok() const { return ok_; }

 private:
  bool Emit(std::span<const uint8_t> bytes, bool hashed);
  bool EmitField(std::string_view text, bool hashed);

  ByteSink sink_;
  hash_state hash_;
  bool ok_ = true;
};

struct FolderArchiveOptions {
  Compression format = Compression::kXz;
  int preset = 6;
  int threads = 0;  // 0: every core
  // Files whose path below the folder matches this fnmatch pattern ("*"
  // also crosses "/") are stored as pack200 entries; empty: none.
  std::string pack200Glob;
  // The pack200 program (arguments: packed file, jar); empty: the packaging
  // tool's own (FindToolPart).
  std::string pack200Tool;
  // Signs the archive when given.
  const rsa_key* signingKey = nullptr;
  // When set, gets the digest of the archive's entries (what a signature
  // signs), signed or not.
  ArchiveDigest* digest = nullptr;
  // Told the bytes compressed so far and the total of the files' sizes (a
  // little less than the archive's bytes), as the compression goes on.
  std::function<void(uint64_t done, uint64_t total)> progress;
};

// Writes the folder's contents as a compressed archive at `outPath`:
// folders as type 1 before their contents, files as plain entries (empty
// ones with length 0), matching files packed with pack200 as type 2, all in
// byte order of their names, so the same folder always gives the same
// archive bytes apart from the signature. Symbolic links are followed.
bool WriteFolderArchive(const std::string& folder, const std::string& outPath,
                        const FolderArchiveOptions& options, std::string* error);

// Writes at `outPath` the .xz archive at `unsignedPath` (written by
// WriteFolderArchive without a key; its entries' digest is `digest`) with
// its signature for `key` added as one more block, without compressing the
// rest again: it decodes to the same bytes as the archive written with the
// key. False with *error set when the file is not such an .xz stream or
// cannot be read or written.
bool AppendSignature(const std::string& unsignedPath, const ArchiveDigest& digest,
                     const rsa_key& key, const std::string& outPath, std::string* error);

// Packs each (jar, packed file) pair with the pack200 program `tool` (empty:
// the packaging tool's own). False with *error set when a packed file was
// not produced or the tool's own pack200 is missing.
bool PackJars(const std::vector<std::pair<std::string, std::string>>& jobs, const std::string& tool,
              std::string* error);

}  // namespace qv::packager
