#include "archive/unarchiver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "archive/archive_format.h"
#include "archive/file_writers.h"
#include "archive/lzma_stage.h"
#include "archive/streamer.h"
#include "common/fs.h"
#include "common/helpers.h"
#include "common/log.h"
#include "integrity/archive_hash.h"
#include "integrity/signature.h"
#include "launch/spawner.h"

namespace qv {

namespace fmt = archive_format;

// ---------------------------------------------------------------- Settings

namespace {

// Never freed either: another extracting thread may still read it while a
// failed run ends the process.
std::string& Unpack200PathSlot() {
  static std::string* path = new std::string;
  return *path;
}

// The data block of ExtractSingleEntry, one for the process. Never freed:
// a stage thread may end the process while the worker still copies through
// it, and exit must not release it under the copy.
std::span<uint8_t> SingleEntryBlock() {
  static std::vector<uint8_t>* block = new std::vector<uint8_t>(1048576);
  return *block;
}

// Never freed either, for the same reason.
std::function<void()>& Unpack200GateSlot() {
  static auto* gate = new std::function<void()>;
  return *gate;
}

}  // namespace

void SetUnpack200Gate(std::function<void()> gate) {
  Unpack200GateSlot() = std::move(gate);
}

void SetUnpack200Path(std::string path) {
  Unpack200PathSlot() = std::move(path);
}
const std::string& Unpack200Path() {
  return Unpack200PathSlot();
}

ExtractOptions ExtractOptions::Defaults() {
  ExtractOptions options;
  options.key = SignatureKey();
  options.unpack200 = Unpack200PathSlot();
  options.unpack200Gate = Unpack200GateSlot();
  options.decoderThreads = DecoderThreads();
  return options;
}

// ----------------------------------------------------------------- Entries

namespace {

// Feeds the fields recorded since the last flush to the hash, in the order
// they were read, NUL included, and forgets them.
void FlushPending(EntryContext& context) {
  if (!context.pending) return;
  if (context.hash) {
    for (const std::string& field : context.pending->fields()) {
      context.hash->Update(reinterpret_cast<const uint8_t*>(field.data()), field.size());
    }
  }
  context.pending->Discard();
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A line about the entry being extracted, in archive order.
void Say(EntryContext& context, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Say(EntryContext& context, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = FormatText(format, args);
  va_end(args);
  context.writers->Say(std::move(line));
}

// EnsureFolder, its line said in archive order: 0 when the folder exists or
// was made with mode 755, whatever the file-creation mask; -1 otherwise,
// also for a link that stands at its name: an archive holds no links, so
// one inside the target was planted there, and a folder entry or a file
// below it would be written wherever it points.
int MakeFolder(EntryContext& context, const std::string& path) {
  // Not while a file of that name is still being written.
  context.writers->WaitFor(path);
  if (mkdir(path.c_str(), 0755) == 0) {
    Say(context, "[ChMod] Executing chmod 755 \"%s\"\n", path.c_str());
    chmod(path.c_str(), 0755);
    return 0;
  }
  struct stat st {};
  return errno == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

// Creates every folder on the way to `path`. Folders this archive has
// already made or met are not asked for again: an archive of a runtime has
// tens of thousands of files in a few thousand folders, and asking the file
// system each time would cost more than writing the files. The first one
// that is not a folder of its own (a link, a file) is given in `blocked`,
// and false returned: nothing may be written below it.
bool CreateAncestors(const std::string& folder, const std::string& path, EntryContext& context,
                     std::string& blocked) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string ancestor = PathJoin(folder, {std::string_view(path).substr(0, slash)});
    if (context.knownFolders && context.knownFolders->count(ancestor)) continue;
    if (MakeFolder(context, ancestor) != 0) {
      blocked = ancestor;
      return false;
    }
    if (context.knownFolders) context.knownFolders->insert(ancestor);
  }
  return true;
}

// Stops the extraction at an entry whose place in the target is taken by
// something that is not a folder: the cause in the log and in the context.
int RefuseBlockedPlace(EntryContext& context, const std::string& displayName,
                       const std::string& blocked) {
  context.writers->Drain();
  LogLine(
      "\t[Unarchiver] *************************** Unable to extract archive file. %s: %s is "
      "not a folder (a link or a file stands there).\n",
      displayName.c_str(), blocked.c_str());
  context.stop = Status::Refused(blocked + " is not a folder");
  return kExtractStopped;
}

// Copies `length` bytes of entry data from the input, handing each block
// to `sink` and the hash. Stops early at end of stream; false then.
template <typename Sink>
bool CopyData(RingBuffer& input, int64_t length, EntryContext& context, Sink&& sink) {
  int64_t due = length;
  while (due > 0) {
    int want =
        static_cast<int>(std::min<int64_t>(due, static_cast<int64_t>(context.dataBlock.size())));
    int got = input.Read(context.dataBlock.data(), want);
    if (got < 0) break;
    sink(context.dataBlock.data(), got);
    if (context.hash) context.hash->Update(context.dataBlock.data(), static_cast<size_t>(got));
    due -= got;
  }
  return due <= 0;
}

// Counts `length` more bytes against the options' bound; a refusal, logged,
// when they would pass it.
Status ChargeUnpacked(const ExtractOptions& options, int64_t length,
                      const std::string& displayName) {
  if (options.maxUnpackedBytes == 0 || !options.unpackedBytes || length <= 0) return Status::Ok();
  uint64_t add = static_cast<uint64_t>(length);
  uint64_t before = options.unpackedBytes->fetch_add(add);
  if (add <= options.maxUnpackedBytes && before <= options.maxUnpackedBytes - add) {
    return Status::Ok();
  }
  LogLine(
      "\t[Unarchiver] *************************** Unable to extract archive file. %s (%lld "
      "bytes) would pass the %llu bytes this archive may unpack.\n",
      displayName.c_str(), static_cast<long long>(length),
      static_cast<unsigned long long>(options.maxUnpackedBytes));
  return Status::Refused("the archive unpacks to more than " +
                         std::to_string(options.maxUnpackedBytes) + " bytes");
}

void RunUnpack200(const std::string& packed, const std::string& jar,
                  const ExtractOptions& options) {
  if (options.unpack200Gate) options.unpack200Gate();
  std::unique_ptr<Spawner> spawner = CreateSpawner();
  SetSpawnerExe(*spawner, options.unpack200.c_str());
  AddSpawnerArg(*spawner, packed.c_str());
  AddSpawnerArg(*spawner, jar.c_str());
  // The tool's status says nothing reliable; the jar's presence does.
  runSpawnerAndWait(*spawner);
  FreeSpawner(std::move(spawner));
  if (!FileExists(jar))
    LogLine("\t[Unarchiver] ERROR: unpack200 (%s) does not exist!\n", jar.c_str());
  remove(packed.c_str());
}

int ExtractEntryWith(RingBuffer& input, const std::string& folder, EntryContext& context) {
  if (context.pending) context.pending->Discard();
  if (context.signatureBlockRead) return -1;

  std::optional<std::string> typeText =
      ReadField(input, "Archive File Type", fmt::kFieldLimit, context.pending);
  if (!typeText || typeText->empty()) {
    Say(context, "[Unarchiver] WARNING. EOF encountered.\n");
    return -1;
  }
  long type = strtol(typeText->c_str(), nullptr, 10);

  std::optional<std::string> path =
      ReadField(input, "Archive File Path", fmt::kFieldLimit, context.pending);
  if (!path) {
    Say(context, "[Unarchiver] WARNING. EOF encountered.\n");
    return -1;
  }
  bool signatureBlock = false;
  if (path->compare(0, fmt::kSpecialBlockPrefix.size(), fmt::kSpecialBlockPrefix) == 0) {
    Say(context, "[Unarchiver] Found special block %s\n", path->c_str());
    signatureBlock = *path == fmt::kSignatureBlockPath && type != fmt::kTypeFolder;
  }
  Say(context, "[Unarchiver] Extracting %s (::%ld from %s)\n", path->c_str(), type,
      typeText->c_str());

  std::string finalPath = PathJoin(folder, {*path});
  std::string targetPath = finalPath;
  std::string displayName = *path;
  if (type == fmt::kTypePack200) {
    targetPath += fmt::kPack200Suffix;
    displayName += fmt::kPack200Suffix;
  }
  bool hostile = LeavesFolder(*path);
  std::string blocked;
  if (hostile) {
    Say(context, "\t[Unarchiver] Refusing %s: its path leaves the target folder.\n", path->c_str());
  } else if (!CreateAncestors(folder, *path, context, blocked)) {
    return RefuseBlockedPlace(context, displayName, blocked);
  }

  if (type == fmt::kTypeFolder) {
    if (!hostile) {
      if (MakeFolder(context, targetPath) != 0) {
        return RefuseBlockedPlace(context, displayName, targetPath);
      }
      if (context.knownFolders) context.knownFolders->insert(targetPath);
      Say(context, "\t[Unarchiver] Created folder %s\n", displayName.c_str());
    }
    FlushPending(context);
    return 0;
  }

  // Read as text so that a missing field (end of stream) is told apart
  // from a length written as "-1".
  std::optional<std::string> lengthText =
      ReadField(input, "Archive File Length", fmt::kNumberFieldLimit, context.pending);
  if (!lengthText) {
    Say(context, "[Unarchiver] WARNING. EOF encountered.\n");
    return -1;
  }
  int64_t length = strtoll(lengthText->c_str(), nullptr, 10);

  if (length == 0) {
    Say(context, "\t[Unarchiver] Skipping empty file %s\n", displayName.c_str());
    FlushPending(context);
    return 0;
  }

  if (signatureBlock) {
    // The block's own fields are never hashed: they stay in the pending
    // list, which the next call discards.
    context.signatureBlockRead = true;
    context.signatureLength = ReadNumberField(input, "Signature Length");
    context.signatureHex = ReadField(input, "Signature Hex", fmt::kSignatureHexLimit);
    return -1;
  }

  FlushPending(context);

  if (hostile) {
    return CopyData(input, length, context, [](const uint8_t*, int) {}) ? 0 : 1;
  }

  if (EndsWith(targetPath, fmt::kNestedArchiveSuffix)) {
    Say(context, "\t[Unarchiver] .p2.l2 detected. Performing in sync unarchive.\n");
    // The nested archive logs from threads of its own: everything before
    // it comes out first.
    context.writers->Drain();
    int depth = context.nestingDepth + 1;
    if (depth > kMaxNestingDepth) {
      LogLine(
          "\t[Unarchiver] *************************** Unable to extract archive file. %s is "
          "nested %d archives deep, more than %d.\n",
          displayName.c_str(), depth, kMaxNestingDepth);
      context.stop =
          Status::Refused(displayName + " is nested " + std::to_string(depth) + " archives deep");
      return kExtractStopped;
    }
    std::shared_ptr<RingBuffer> compressed = RingBuffer::Create(5, 1048576);
    ExtractHandle nested =
        StartExtractStream(compressed, folder, context.deferredUnpacks, depth, context.options);
    if (!nested.started) {
      LogLine(
          "\t[Unarchiver] *************************** Unable to extract archive file. No "
          "threads to extract %s.\n",
          displayName.c_str());
      context.stop = Status::System("no threads to extract " + displayName);
      return kExtractStopped;
    }
    bool whole = CopyData(input, length, context, [&](const uint8_t* bytes, int count) {
      // Refused writes mean the nested stage has stopped; the bytes are
      // still read and hashed so this archive stays in step.
      for (int done = 0; done < count;) {
        int piece = std::min(count - done, compressed->capacity());
        compressed->Write(bytes + done, piece);
        done += piece;
      }
    });
    // End of the nested stream: a shortened one must not keep its decoder
    // waiting for bytes that will never come.
    if (whole) {
      compressed->Close();
    } else {
      compressed->Fail();
    }
    // A nested archive that was stopped stops this one: its cause is
    // logged, and nothing of either may be used.
    Status nestedStop;
    int nestedResult = WaitForExtractStream(nested, &nestedStop);
    if (nestedResult == kExtractStopped) {
      context.stop = std::move(nestedStop);
      return kExtractStopped;
    }
    if (nestedResult != 0 || !whole) {
      LogLine("\t[Unarchiver] *************************** %s was not extracted whole.\n",
              displayName.c_str());
      return 1;
    }
    LogLine("\t[Unarchiver] .p2.l2 in sync unarchive complete.\n");
  } else {
    if (Status over = ChargeUnpacked(*context.options, length, displayName); !over.ok()) {
      context.stop = std::move(over);
      return kExtractStopped;
    }
    FileWriters& writers = *context.writers;
    writers.Begin(targetPath, displayName, length);
    // A write that fails (a full disk) would leave a cut file behind whose
    // archive still verifies, since the hash runs over the stream: the
    // writers end the extraction as when the file cannot be opened.
    bool whole = CopyData(input, length, context, [&](const uint8_t* bytes, int count) {
      writers.Append(bytes, static_cast<size_t>(count));
    });
    writers.End(whole);
    if (!writers.status().ok()) {
      context.stop = writers.status();
      return kExtractStopped;
    }
    if (!whole) return 1;
  }

  bool tool = targetPath.find("unpack200") != std::string::npos;
  if (!tool && type != fmt::kTypePack200) return 0;
  context.writers->After([&context, tool, type, targetPath, finalPath] {
    if (tool) ChModTree755(targetPath);
    if (type == fmt::kTypePack200) {
      LogLine("\t[Unarchiver] Requires unpacking200...\n");
      if (context.deferredUnpacks) {
        context.deferredUnpacks->emplace_back(targetPath, finalPath);
      } else {
        RunUnpack200(targetPath, finalPath, *context.options);
      }
    }
  });
  return 0;
}

}  // namespace

namespace {

// The entry's result, or kExtractStopped once the writers have stopped: a
// file of this entry or of one before it could not be written.
int StoppedByWriters(int result, FileWriters& writers, EntryContext& context) {
  if (result == kExtractStopped || writers.status().ok()) return result;
  context.stop = writers.status();
  return kExtractStopped;
}

}  // namespace

int ExtractEntry(RingBuffer& input, const std::string& folder, EntryContext& context) {
  if (context.writers) {
    return StoppedByWriters(ExtractEntryWith(input, folder, context), *context.writers, context);
  }
  // One entry on its own: written here, logged as it goes.
  FileWriters writers(0);
  context.writers = &writers;
  int result = ExtractEntryWith(input, folder, context);
  writers.Drain();
  context.writers = nullptr;
  return StoppedByWriters(result, writers, context);
}

// ---------------------------------------------------------------- Archives

int ExtractArchive(RingBuffer& input, const std::string& folder, Status* why,
                   const ExtractOptions* options) {
  return ExtractNestedArchive(input, folder, nullptr, 0, why, options);
}

int ExtractNestedArchive(RingBuffer& input, const std::string& folder,
                         DeferredUnpacks* outerUnpacks, int nestingDepth, Status* why,
                         const ExtractOptions* given) {
  ExtractOptions options = given ? *given : ExtractOptions::Defaults();
  if (options.maxUnpackedBytes > 0 && !options.unpackedBytes) {
    options.unpackedBytes = std::make_shared<std::atomic<uint64_t>>(0);
  }
  LogLine("[Unarchiver] [START] Extracting archive %s\n", folder.c_str());
  fflush(stdout);

  ArchiveHash hash;
  PendingFields pending;
  // Left unset: only bytes read into it are ever used.
  constexpr size_t kDataBlock = 1048576;
  auto dataBlock = std::make_unique_for_overwrite<uint8_t[]>(kDataBlock);
  DeferredUnpacks deferred;
  std::unordered_set<std::string> knownFolders;
  FileWriters writers(DefaultWriterThreads());
  EntryContext context;
  context.writers = &writers;
  context.knownFolders = &knownFolders;
  context.hash = &hash;
  context.pending = &pending;
  context.dataBlock = std::span<uint8_t>(dataBlock.get(), kDataBlock);
  context.nestingDepth = nestingDepth;
  context.deferredUnpacks = &deferred;
  context.options = &options;
  hash.Init();

  int entry = 0;
  while ((entry = ExtractEntry(input, folder, context)) == 0) {
  }
  // Every file whole and logged before the archive is judged.
  writers.Drain();
  entry = StoppedByWriters(entry, writers, context);
  if (entry == kExtractStopped) {
    // Nothing of it runs; the folder is the caller's to remove.
    if (why) *why = context.stop;
    return kExtractStopped;
  }
  // A stream cut off by its source (a failed download, a decoder error) or
  // an entry cut short: the archive is not whole, whatever its signature
  // would say, and the cause was logged where it happened. The folder is
  // the caller's to remove: it may be one the caller did not make. Nothing
  // of the archive runs (no pack200 entry is unpacked).
  if (entry == 1 || input.Failed()) {
    if (why) *why = Status::Incomplete("the archive did not arrive whole");
    LogLine("[Unarchiver] ERROR - the archive %s did not arrive whole; it is disregarded.\n",
            folder.c_str());
    return 1;
  }

  bool verify = context.signatureBlockRead || options.key != nullptr;
  if (verify) {
    bool verified = false;
    if (context.signatureBlockRead) {
      LogLine("[Unarchiver] Verifying signature\n");
      std::optional<ArchiveDigest> digest = hash.Finish();
      const std::string hex = context.signatureHex.value_or("");
      std::vector<uint8_t> signature(hex.size() / 2 + 2);
      int count = HexToBytes(signature, hex);
      LogLine("[Unarchiver] Produced a signature of length %d\n", count);
      // With further keys, the one that made it is picked without a line;
      // when none did, the key of the options is checked as it always was.
      if (digest && options.key && !options.alsoKeys.empty()) {
        verified =
            SignatureMadeWith(signature.data(), static_cast<size_t>(count), *digest, options.key);
        for (size_t i = 0; !verified && i < options.alsoKeys.size(); ++i) {
          verified = SignatureMadeWith(signature.data(), static_cast<size_t>(count), *digest,
                                       options.alsoKeys[i]);
        }
      }
      if (!verified) {
        verified = digest && VerifyArchiveSignature(signature.data(), static_cast<size_t>(count),
                                                    *digest, options.key);
      }
      if (verified) LogLine("[Unarchiver] Archive signature verified.\n");
    }
    if (!verified) {
      const char* stars =
          "***********************************************************************\n";
      LogLine("%s", stars);
      LogLine("[Unarchiver] ERROR - unable to verify signature of hash of archive.\n");
      LogLine("[Unarchiver] Quvelta will disregard this update.\n");
      DeleteFolder(folder);
      LogLine("%s", stars);
      if (why) *why = Status::Refused("unable to verify the signature of the archive");
      return kExtractStopped;
    }
  }

  // Only now may code that came with this archive run, and only when no
  // outer archive is still to be checked.
  if (outerUnpacks) {
    outerUnpacks->insert(outerUnpacks->end(), deferred.begin(), deferred.end());
  } else {
    for (const auto& [packed, jar] : deferred) RunUnpack200(packed, jar, options);
  }

  LogLine("[Unarchiver] [END] Extracting archive %s\n", folder.c_str());
  return 0;
}

int ExtractSingleEntry(RingBuffer& input, const std::string& folder,
                       const ExtractOptions* options) {
  ExtractOptions defaults;
  if (!options) {
    defaults = ExtractOptions::Defaults();
    options = &defaults;
  }
  EntryContext context;
  context.dataBlock = SingleEntryBlock();
  context.options = options;
  return ExtractEntry(input, folder, context);
}

}  // namespace qv
