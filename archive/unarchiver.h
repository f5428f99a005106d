// The unarchiver: extracts an archive (see archive/archive_format.h) from a
// ring buffer into a folder, strictly front to back, writing each file while
// its bytes arrive, and verifies the archive's signature at the end.
//
// Entry paths that are absolute or hold a ".." part are read and hashed so
// the stream stays in step, but nothing is created or written for them. No
// link is ever followed inside the target: the format has none, so one met
// where a folder or file goes was planted, and the extraction stops there.
// pack200 entries are stored as "<path>.p2" and turned into "<path>" by the
// unpack200 tool at Unpack200Path(); within an archive that ExtractArchive
// verifies, that happens only once the archive has passed verification,
// because the tool itself may have come from the same archive. A nested
// archive's unpacks wait for the outermost archive that carries it: the
// nested one may verify while the tool came from an outer one that does not.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/status.h"
#include "integrity/signature.h"
#include "stream/ring_buffer.h"

namespace qv {

// The settings of one extraction. Defaults() gives the process-wide values
// the wrapper sets as its defaults (SetSignatureKey, SetUnpack200Path,
// SetUnpack200Gate, SetDecoderThreads); an extraction given options uses
// only those, so two extractions with other settings can run in one process.
struct ExtractOptions {
  // The key the archive's signature is checked with; none: an archive
  // without a signature block is accepted. Not owned; outlives the
  // extraction.
  const rsa_key* key = nullptr;
  // Further keys a signature may be made with, when `key` is set (the
  // publisher's earlier roots and release keys, for archives a verified
  // release file names). Not owned.
  std::vector<const rsa_key*> alsoKeys;
  // The unpack200 tool for pack200 entries, and what runs before each run
  // of it (for a tool whose runtime is still being prepared); empty: none.
  std::string unpack200;
  std::function<void()> unpack200Gate;
  // The threads an .xz stream is decoded with; 0: DecoderThreads().
  int decoderThreads = 0;
  // The most bytes of files the extraction may write, those of nested
  // archives included; 0: no bound. For an archive that no signed length
  // bounds, whose signature is only checked once it has been written: an
  // entry whose length would pass the bound stops the extraction
  // (Status::kRefused) before any byte of it is written. A pack200 entry
  // counts with its packed length.
  uint64_t maxUnpackedBytes = 0;
  // What has been written against maxUnpackedBytes; copies of the options
  // (a nested archive's) share it. Made by the extraction when absent.
  std::shared_ptr<std::atomic<uint64_t>> unpackedBytes;

  static ExtractOptions Defaults();
};

// The mixed-hash state of one archive (integrity/archive_hash.h).
class ArchiveHash;
// The threads that write an archive's files (archive/file_writers.h).
class FileWriters;

// The pack200 entries an archive has written and not yet unpacked, as
// (packed file, jar to write).
using DeferredUnpacks = std::vector<std::pair<std::string, std::string>>;

// What ExtractEntry carries from one entry of an archive to the next.
struct EntryContext {
  // Set when the signature block has been read; nothing is read after it.
  bool signatureBlockRead = false;
  int64_t signatureLength = -1;
  std::optional<std::string> signatureHex;
  // Both absent: nothing is hashed.
  ArchiveHash* hash = nullptr;
  PendingFields* pending = nullptr;
  // Data is copied through this block; never smaller than the input
  // buffer's capacity.
  std::span<uint8_t> dataBlock;
  // pack200 entries written so far as (packed file, jar to write). Absent:
  // each is unpacked as soon as its data is written.
  DeferredUnpacks* deferredUnpacks = nullptr;
  // Folders already created or found while extracting this archive, so they
  // are not asked for again. Absent: every ancestor is asked for.
  std::unordered_set<std::string>* knownFolders = nullptr;
  // How many archives this one is nested in: 0 for an archive of its own.
  int nestingDepth = 0;
  // The extraction's settings; ExtractEntry needs them.
  const ExtractOptions* options = nullptr;
  // Writes the files and logs the entries in archive order. Absent: a
  // writer without threads of its own is used for the one entry.
  FileWriters* writers = nullptr;
  // Why the extraction was stopped, once ExtractEntry gave kExtractStopped.
  Status stop;
};

// What ExtractEntry and the archive extractions give beyond 0 and 1 (and
// -1 for the end of an archive): the extraction was stopped, its cause
// logged. Nothing more of the archive may be used, and the run that
// extracts it goes no further (the programs end with status 1).
inline constexpr int kExtractStopped = 2;

// The deepest nesting extracted. The archives the packager makes nest one
// level (the runtime inside the tail); a few more are allowed. Each level
// costs two stage threads, a hash thread and their buffers, so without a
// bound a small archive nested deep would exhaust the process.
inline constexpr int kMaxNestingDepth = 4;

// Handles one entry. 0 when an entry was handled and another may follow;
// its file may still be being written by context.writers, which also holds
// back its log lines until the files before it are written.
// -1 when the archive has ended (end of stream, empty type field, a missing
// path or length field, the signature block read now or before); 1 when the
// entry was not extracted whole (its data ends before its length, or its
// nested archive did not arrive whole), its partial file removed.
// kExtractStopped, naming the cause in the log and in context.stop, when a
// file cannot be opened or written, when it would pass the options'
// maxUnpackedBytes, when a link or a file stands in the target where the
// entry or one of its folders goes (an archive holds no links, so nothing
// is ever written through one), when a nested ".p2.l2" entry would be
// more than kMaxNestingDepth levels deep, when the threads of a nested
// entry cannot be started, or when a nested archive was stopped. Runs on
// the calling thread; a nested entry is extracted by two more threads that
// this call waits for.
int ExtractEntry(RingBuffer& input, const std::string& folder, EntryContext& context);

// Extracts a whole archive and verifies it: a signature block is checked
// against the options' key (absent: ExtractOptions::Defaults()); no
// signature block is accepted only when there is no key. On a failed check the folder is emptied
// and kExtractStopped returned (Status::kRefused); otherwise 0. An archive that did not arrive
// whole (an entry cut short, or an input stream marked Failed by its source) is not checked and
// nothing of it runs: 1 is returned, so the caller reports the cause rather than a signature
// failure, and the caller removes the folder (no file of it is cut short).
// An entry that stopped the extraction (ExtractEntry) gives kExtractStopped
// too, nothing of the archive run; the caller removes the folder. `why`,
// when given, says what failed. Called on an UnArchiver thread.
int ExtractArchive(RingBuffer& input, const std::string& folder, Status* why = nullptr,
                   const ExtractOptions* options = nullptr);

// ExtractArchive for an archive nested in another: with `outerUnpacks`, its
// pack200 entries are handed to the outer archive once this one has
// verified, for the outer one to unpack after its own check; without, it
// is ExtractArchive. Called on an UnArchiver thread while the outer
// archive's thread waits for it.
// `nestingDepth` is how many archives this one is nested in.
int ExtractNestedArchive(RingBuffer& input, const std::string& folder,
                         DeferredUnpacks* outerUnpacks, int nestingDepth = 0, Status* why = nullptr,
                         const ExtractOptions* options = nullptr);

// One entry without hashing, for taking single entries out of the wrapper
// tail; a signature block met this way is read and dropped. A ".p2.l2"
// entry is extracted as a nested archive with its own verification.
// Returns ExtractEntry's result: callers that need the entry treat -1 (it
// is missing) and 1 (it failed) alike, and end the run on kExtractStopped.
// Called on one thread at a time.
int ExtractSingleEntry(RingBuffer& input, const std::string& folder,
                       const ExtractOptions* options = nullptr);

// The process's default unpack200 tool for pack200 entries. Set before any
// extraction starts (the runtime flow points it into the runtime being
// installed) and only read afterwards.
void SetUnpack200Path(std::string path);
const std::string& Unpack200Path();

// When set, runs on the unpacking thread before each unpack200 run: for a
// tool whose runtime is still being prepared beside the extraction (its
// class-data dump), so that nothing runs it half made. Set and cleared
// between extractions, like the path; empty: none.
void SetUnpack200Gate(std::function<void()> gate);

}  // namespace qv
