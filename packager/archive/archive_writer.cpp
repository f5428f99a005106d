#include "packager/archive/archive_writer.h"

#include <fnmatch.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "archive/archive_format.h"
#include "common/helpers.h"
#include "integrity/signing.h"
#include "packager/support/tool_paths.h"

namespace qv::packager {

namespace fmt = archive_format;

// ------------------------------------------------------------ ArchiveWriter

ArchiveWriter::ArchiveWriter(ByteSink sink) : sink_(std::move(sink)) {
  ok_ = InitArchiveHash(hash_);
}

bool ArchiveWriter::Emit(std::span<const uint8_t> bytes, bool hashed) {
  if (!ok_) return false;
  if (bytes.empty()) return true;
  if (hashed) UpdateArchiveHash(hash_, bytes);
  ok_ = sink_(bytes);
  return ok_;
}

bool ArchiveWriter::EmitField(std::string_view text, bool hashed) {
  // The field and its NUL terminator, as one piece.
  std::string field(text);
  field.push_back('\0');
  return Emit({reinterpret_cast<const uint8_t*>(field.data()), field.size()}, hashed);
}

bool ArchiveWriter::AddFolder(std::string_view path) {
  return EmitField(std::to_string(fmt::kTypeFolder), true) && EmitField(path, true);
}

bool ArchiveWriter::AddData(int type, std::string_view path, std::span<const uint8_t> data) {
  return EmitField(std::to_string(type), true) && EmitField(path, true) &&
         EmitField(std::to_string(data.size()), true) && Emit(data, true);
}

bool ArchiveWriter::AddData(int type, std::string_view path, std::string_view data) {
  return AddData(type, path, {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
}

bool ArchiveWriter::AddFile(int type, std::string_view path, const std::string& diskPath,
                            std::string* error) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(diskPath.c_str(), "rb"), fclose);
  struct stat info;
  if (!file || fstat(fileno(file.get()), &info) != 0) {
    *error = diskPath + ": " + strerror(errno);
    return false;
  }
  // The unarchiver reads lengths up to 2^31 - 1 bytes.
  if (info.st_size > 0x7fffffff) {
    *error = diskPath + ": too large for an archive entry (2 GiB at most)";
    return false;
  }
  if (!EmitField(std::to_string(type), true) || !EmitField(path, true) ||
      !EmitField(std::to_string(info.st_size), true)) {
    *error = "cannot write the archive";
    return false;
  }
  std::vector<uint8_t> block(1 << 20);
  off_t due = info.st_size;
  while (due > 0) {
    size_t got = fread(block.data(), 1, std::min<size_t>(block.size(), static_cast<size_t>(due)),
                       file.get());
    if (got == 0) {
      *error = diskPath + ": changed or unreadable while it was archived";
      ok_ = false;
      return false;
    }
    if (!Emit({block.data(), got}, true)) {
      *error = "cannot write the archive";
      return false;
    }
    due -= static_cast<off_t>(got);
  }
  return true;
}

bool ArchiveWriter::AddRaw(std::span<const uint8_t> bytes) {
  return Emit(bytes, true);
}

bool ArchiveWriter::AddRaw(std::string_view bytes) {
  return AddRaw({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

ArchiveDigest ArchiveWriter::Digest() const {
  hash_state copy = hash_;  // the state is plain data; finishing a copy leaves ours running
  return FinishArchiveHash(copy).value_or(ArchiveDigest{});
}

namespace {

// The signature of `digest` as the signature block holds it: hex digits,
// and the signature's length in bytes.
bool SignatureText(const ArchiveDigest& digest, const rsa_key& key, std::string& hex,
                   size_t& length, std::string* error) {
  std::optional<std::vector<unsigned char>> signature = SignArchiveDigest(digest, key, error);
  if (!signature) return false;
  static const char kDigits[] = "0123456789abcdef";
  hex.clear();
  for (unsigned char byte : *signature) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  length = signature->size();
  return true;
}

}  // namespace

bool ArchiveWriter::Sign(const rsa_key& key, std::string* error) {
  std::string hex;
  size_t length = 0;
  if (!SignatureText(Digest(), key, hex, length, error)) return false;
  if (!AddSignatureBlock(hex, "1", std::to_string(length))) {
    *error = "cannot write the archive";
    return false;
  }
  return true;
}

bool ArchiveWriter::AddSignatureBlock(std::string_view signatureHex, std::string_view lengthText,
                                      std::string_view signatureLengthText,
                                      std::string_view typeText) {
  return EmitField(typeText, false) && EmitField(fmt::kSignatureBlockPath, false) &&
         EmitField(lengthText, false) && EmitField(signatureLengthText, false) &&
         EmitField(signatureHex, false);
}

// ------------------------------------------------------------------ pack200

bool PackJars(const std::vector<std::pair<std::string, std::string>>& jobs, const std::string& tool,
              std::string* error) {
  std::string program = tool;
  if (program.empty() && !jobs.empty() && !FindToolPart(ToolPart::kPack200, program, *error)) {
    return false;
  }
  for (const auto& [jar, packed] : jobs) {
    std::optional<std::string> output = RunAndCapture(
        ShellQuote(program) + " " + ShellQuote(packed) + " " + ShellQuote(jar) + " 2>&1");
    struct stat info;
    if (stat(packed.c_str(), &info) != 0 || info.st_size == 0) {
      *error = "pack200 failed for " + jar + (output && !output->empty() ? ": " + *output : "");
      return false;
    }
  }
  return true;
}

// ------------------------------------------------------------- Folder walk

namespace {

struct WalkEntry {
  std::string relative;
  std::string disk;
  bool folder;
  uint64_t size = 0;
};

bool Walk(const std::string& disk, const std::string& relative, std::vector<WalkEntry>& out,
          std::string* error) {
  std::error_code ec;
  std::vector<std::string> names;
  for (auto it = std::filesystem::directory_iterator(disk, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    *error = disk + ": " + ec.message();
    return false;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string childDisk = disk + "/" + name;
    std::string childRelative = relative.empty() ? name : relative + "/" + name;
    struct stat info;
    if (stat(childDisk.c_str(), &info) != 0) {
      *error = childDisk + ": " + strerror(errno);
      return false;
    }
    if (S_ISDIR(info.st_mode)) {
      out.push_back({childRelative, childDisk, true});
      if (!Walk(childDisk, childRelative, out, error)) return false;
    } else if (S_ISREG(info.st_mode)) {
      out.push_back({childRelative, childDisk, false, static_cast<uint64_t>(info.st_size)});
    } else {
      *error = childDisk + ": neither a file nor a folder";
      return false;
    }
  }
  return true;
}

}  // namespace

bool WriteFolderArchive(const std::string& folder, const std::string& outPath,
                        const FolderArchiveOptions& options, std::string* error) {
  std::vector<WalkEntry> entries;
  if (!Walk(folder, "", entries, error)) return false;
  for (const WalkEntry& e : entries) {
    if (e.relative.size() >= static_cast<size_t>(fmt::kFieldLimit)) {
      *error = e.relative + ": path longer than an archive field allows";
      return false;
    }
  }

  // Pack the matching jars first, all in one Java run, into a scratch folder.
  std::vector<std::pair<std::string, std::string>> jobs;
  std::vector<std::string> packedFor(entries.size());
  std::string scratch;
  if (!options.pack200Glob.empty()) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].folder || fnmatch(options.pack200Glob.c_str(), entries[i].relative.c_str(), 0))
        continue;
      if (scratch.empty()) {
        const char* tmp = getenv("TMPDIR");
        scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-packed-XXXXXX";
        if (!mkdtemp(scratch.data())) {
          *error = "cannot make a scratch folder: " + std::string(strerror(errno));
          return false;
        }
      }
      packedFor[i] = scratch + "/" + std::to_string(i) + ".pack";
      jobs.emplace_back(entries[i].disk, packedFor[i]);
    }
  }
  struct ScratchRemover {
    const std::string& path;
    ~ScratchRemover() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
  } remover{scratch};
  if (!PackJars(jobs, options.pack200Tool, error)) return false;

  std::unique_ptr<FILE, int (*)(FILE*)> out(fopen(outPath.c_str(), "wb"), fclose);
  if (!out) {
    *error = outPath + ": " + strerror(errno);
    return false;
  }
  FILE* outFile = out.get();
  Compressor compressor(
      options.format,
      [outFile](std::span<const uint8_t> bytes) {
        return fwrite(bytes.data(), 1, bytes.size(), outFile) == bytes.size();
      },
      options.preset, options.threads);
  uint64_t total = 0, done = 0;
  for (const WalkEntry& e : entries) total += e.size;
  ArchiveWriter writer([&](std::span<const uint8_t> bytes) {
    if (!compressor.Write(bytes)) return false;
    done += bytes.size();
    if (options.progress) options.progress(std::min(done, total), total);
    return true;
  });
  for (size_t i = 0; i < entries.size(); ++i) {
    const WalkEntry& e = entries[i];
    bool written;
    if (e.folder) {
      written = writer.AddFolder(e.relative);
    } else if (!packedFor[i].empty()) {
      written = writer.AddFile(fmt::kTypePack200, e.relative, packedFor[i], error);
    } else {
      written = writer.AddFile(fmt::kTypeFile, e.relative, e.disk, error);
    }
    if (!written) {
      if (error->empty()) *error = outPath + ": cannot write the archive";
      return false;
    }
  }
  if (options.digest) *options.digest = writer.Digest();
  if (options.signingKey && !writer.Sign(*options.signingKey, error)) return false;
  if (!writer.ok() || !compressor.Finish() || fflush(outFile) != 0) {
    *error = outPath + ": cannot write the archive";
    return false;
  }
  if (fclose(out.release()) != 0) {
    *error = outPath + ": cannot write the archive";
    return false;
  }
  return true;
}

// ------------------------------------------------------- Added signature

namespace {

bool ReadAt(FILE* file, uint64_t offset, uint8_t* bytes, size_t count) {
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 &&
         fread(bytes, 1, count, file) == count;
}

}  // namespace

bool AppendSignature(const std::string& unsignedPath, const ArchiveDigest& digest,
                     const rsa_key& key, const std::string& outPath, std::string* error) {
  // The signature block, as ArchiveWriter::Sign appends it.
  std::string block;
  {
    ArchiveWriter writer([&block](std::span<const uint8_t> bytes) {
      block.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return true;
    });
    std::string hex;
    size_t length = 0;
    if (!SignatureText(digest, key, hex, length, error)) return false;
    if (!writer.AddSignatureBlock(hex, "1", std::to_string(length))) {
      *error = "cannot make the signature block";
      return false;
    }
  }

  // The stream as it ends: its blocks, the index of their sizes and the
  // footer that gives the index's size. The new block goes after the last
  // one, and a new index and footer after it.
  std::unique_ptr<FILE, int (*)(FILE*)> in(fopen(unsignedPath.c_str(), "rb"), fclose);
  struct stat info;
  if (!in || fstat(fileno(in.get()), &info) != 0) {
    *error = unsignedPath + ": " + strerror(errno);
    return false;
  }
  uint64_t size = static_cast<uint64_t>(info.st_size);
  const std::string notXz = unsignedPath + ": not a single .xz stream";
  uint8_t header[LZMA_STREAM_HEADER_SIZE], footer[LZMA_STREAM_HEADER_SIZE];
  lzma_stream_flags headerFlags, footerFlags;
  if (size < 2 * LZMA_STREAM_HEADER_SIZE || !ReadAt(in.get(), 0, header, sizeof header) ||
      !ReadAt(in.get(), size - sizeof footer, footer, sizeof footer) ||
      lzma_stream_header_decode(&headerFlags, header) != LZMA_OK ||
      lzma_stream_footer_decode(&footerFlags, footer) != LZMA_OK ||
      lzma_stream_flags_compare(&headerFlags, &footerFlags) != LZMA_OK ||
      footerFlags.backward_size > size - 2 * LZMA_STREAM_HEADER_SIZE) {
    *error = notXz;
    return false;
  }
  uint64_t indexStart = size - LZMA_STREAM_HEADER_SIZE - footerFlags.backward_size;
  std::vector<uint8_t> indexBytes(footerFlags.backward_size);
  lzma_index* index = nullptr;
  uint64_t memlimit = UINT64_MAX;
  size_t indexPos = 0;
  if (!ReadAt(in.get(), indexStart, indexBytes.data(), indexBytes.size()) ||
      lzma_index_buffer_decode(&index, &memlimit, nullptr, indexBytes.data(), &indexPos,
                               indexBytes.size()) != LZMA_OK) {
    *error = notXz;
    return false;
  }
  std::unique_ptr<lzma_index, void (*)(lzma_index*)> indexOwner(
      index, [](lzma_index* i) { lzma_index_end(i, nullptr); });

  lzma_options_lzma lzmaOptions;
  lzma_lzma_preset(&lzmaOptions, 6);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lzmaOptions}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_block newBlock{};
  newBlock.version = 0;
  newBlock.check = headerFlags.check;
  newBlock.filters = filters;
  std::vector<uint8_t> blockBytes(lzma_block_buffer_bound(block.size()));
  size_t blockSize = 0;
  if (lzma_block_buffer_encode(&newBlock, nullptr, reinterpret_cast<const uint8_t*>(block.data()),
                               block.size(), blockBytes.data(), &blockSize,
                               blockBytes.size()) != LZMA_OK ||
      lzma_index_append(index, nullptr, lzma_block_unpadded_size(&newBlock),
                        newBlock.uncompressed_size) != LZMA_OK) {
    *error = "cannot compress the signature block";
    return false;
  }
  std::vector<uint8_t> tail(lzma_index_size(index) + LZMA_STREAM_HEADER_SIZE);
  size_t tailPos = 0;
  lzma_stream_flags newFlags = headerFlags;
  newFlags.backward_size = lzma_index_size(index);
  if (lzma_index_buffer_encode(index, tail.data(), &tailPos, tail.size()) != LZMA_OK ||
      lzma_stream_footer_encode(&newFlags, tail.data() + tailPos) != LZMA_OK) {
    *error = "cannot write the index of " + outPath;
    return false;
  }

  std::unique_ptr<FILE, int (*)(FILE*)> out(fopen(outPath.c_str(), "wb"), fclose);
  if (!out) {
    *error = outPath + ": " + strerror(errno);
    return false;
  }
  std::vector<uint8_t> piece(1 << 20);
  bool ok = fseeko(in.get(), 0, SEEK_SET) == 0;
  for (uint64_t left = indexStart; ok && left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    ok = fread(piece.data(), 1, n, in.get()) == n && fwrite(piece.data(), 1, n, out.get()) == n;
    left -= n;
  }
  ok = ok && fwrite(blockBytes.data(), 1, blockSize, out.get()) == blockSize &&
       fwrite(tail.data(), 1, tail.size(), out.get()) == tail.size();
  if (fclose(out.release()) != 0) ok = false;
  if (!ok) *error = "cannot write " + outPath + ": " + strerror(errno);
  return ok;
}

}  // namespace qv::packager
