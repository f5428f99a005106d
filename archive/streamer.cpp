#include "archive/streamer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "archive/archive_format.h"
#include "archive/lzma_stage.h"
#include "archive/unarchiver.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/threads.h"
#include "net/downloader.h"

namespace qv {

// ------------------------------------------------------------ Stage threads

namespace {

// Results are written by a stage before it ends and read by its
// composition only after joining that stage's thread.
struct DownloadArgs {
  std::string url;
  std::shared_ptr<RingBuffer> output;
  int result = 0;
  const DownloadOptions* options = nullptr;
};

struct FileSaverArgs {
  FILE* file = nullptr;
  std::string path;
  std::shared_ptr<RingBuffer> input;
  int result = 0;
};

void DownloaderStage(DownloadArgs* args) {
  LogLine("[Streamer] [Downloader] Starting...\n");
  args->result = DownloadIntoBuffer(args->url.c_str(), *args->output,
                                    args->options ? *args->options : DownloadOptions());
  LogLine("[Streamer] [Downloader] Done (%d).\n", args->result);
}

void FileSaverStage(FileSaverArgs* args) {
  LogLine("[Streamer] [FileSaver] Starting...\n");
  char block[1000];
  bool written = args->file != nullptr;
  for (;;) {
    int got = args->input->Read(block, sizeof block);
    if (got <= 0) break;
    if (!args->file) continue;
    if (fwrite(block, 1, static_cast<size_t>(got), args->file) != static_cast<size_t>(got)) {
      LogLine("[Streamer] [FileSaver] Unable to write %s: %s\n", args->path.c_str(),
              strerror(errno));
      written = false;
      // Nothing more can be kept: stop the transfer instead of draining it.
      args->input->CloseAndDiscard();
      break;
    }
  }
  // Buffered bytes reach the disk only here: a failed close is a failed write.
  if (args->file && fclose(args->file) != 0 && written) {
    LogLine("[Streamer] [FileSaver] Unable to write %s: %s\n", args->path.c_str(), strerror(errno));
    written = false;
  }
  args->result = written ? 0 : 1;
  LogLine("[Streamer] [FileSaver] Done.\n");
}

}  // namespace

// Shared by one UnLZMAer and one UnArchiver.
struct ExtractHandle::Shared {
  std::shared_ptr<RingBuffer> compressed;
  std::shared_ptr<RingBuffer> archive;
  std::string folder;
  int decompressResult = 0;
  DeferredUnpacks* outerUnpacks = nullptr;
  int nestingDepth = 0;
  int extractResult = 0;
  Status extractStatus;  // why extractResult is not 0
  ExtractOptions options;
};

namespace {

void UnLzmaerStage(ExtractHandle::Shared* args) {
  LogLine("[Streamer] [UnLZMAer] Starting...\n");
  args->decompressResult =
      DecompressStream(*args->compressed, *args->archive, args->options.decoderThreads);
  // Past a decoder error nobody reads the compressed bytes any more; a
  // producer waiting for room must not wait for ever.
  args->compressed->Close();
  LogLine("[Streamer] [UnLZMAer] Done (%d).\n", args->decompressResult);
}

// Closes a buffer on every way out of a stage, the thread's own end
// included.
struct CloseOnExit {
  RingBuffer& buffer;
  ~CloseOnExit() { buffer.Close(); }
};

void UnArchiverStage(ExtractHandle::Shared* args) {
  LogLine("[Streamer] [UnArchiver] Starting...\n");
  // The archive may end (at its signature block) before its bytes do;
  // release a decoder still waiting to hand over the rest.
  CloseOnExit closeArchive{*args->archive};
  args->extractResult =
      ExtractNestedArchive(*args->archive, args->folder, args->outerUnpacks, args->nestingDepth,
                           &args->extractStatus, &args->options);
  LogLine("[Streamer] [UnArchiver] Done.\n");
}

// Starts one stage thread; logs when the system refuses it.
template <typename Stage, typename Args>
bool StartStage(std::thread& thread, const char* name, Stage stage, Args* args) {
  if (TryStartThread(thread, stage, args)) return true;
  LogLine("[Streamer] Unable to start the %s thread.\n", name);
  return false;
}

}  // namespace

// ---------------------------------------------------------------- Pipelines

namespace {

// Buffers the UnArchiver reads fields from; the decoder fills them. A
// megabyte lets either side run ahead through a run of small files instead
// of waking the other for every few of them.
constexpr int kArchiveBufferCapacity = 1048576;
static_assert(kArchiveBufferCapacity >=
              FieldStreamCapacity(archive_format::kSignatureHexLimit, kLargestDecodedWrite));

// How often a pipeline starts over because the file on the server changed
// while it was being fetched (a release published meanwhile).
constexpr int kMaxStartsOver = 2;

// Logs the end of a download that kept meeting a changed file.
void LogChangedTooOften(const std::string& url) {
  LogLine("[Streamer] [Downloader] Download failed: the file kept changing on the server (%s)\n",
          url.c_str());
}

bool DownloadToFileOnce(const std::string& url, const std::string& path,
                        const DownloadOptions& options, int& downloadResult) {
  auto buffer = RingBuffer::Create(4, 102400);
  LogLine("[Streamer] Downloading from %s into %s\n", url.c_str(), path.c_str());
  FileSaverArgs saver{fopen(path.c_str(), "wb"), path, buffer, 0};
  // The transfer still runs, drained into nothing, so the Downloader ends
  // the way it always does; the result is false.
  if (!saver.file) {
    LogLine("[Streamer] Unable to open %s for writing. (%s)\n", path.c_str(), strerror(errno));
  }
  DownloadArgs download{url, buffer, 0, &options};
  std::thread downloader;
  std::thread fileSaver;
  bool started = StartStage(downloader, "Downloader", DownloaderStage, &download);
  if (started) started = StartStage(fileSaver, "FileSaver", FileSaverStage, &saver);
  if (!started) {
    // A Downloader without its FileSaver finds its writes refused and ends.
    buffer->Close();
    if (downloader.joinable()) downloader.join();
    if (saver.file) fclose(saver.file);
    return false;
  }
  downloader.join();
  fileSaver.join();
  downloadResult = download.result;
  return download.result == 0 && saver.result == 0;
}

bool DownloadAndExtractOnce(const std::string& url, const std::string& folder,
                            const DownloadOptions& options, const ExtractOptions& extract,
                            int& downloadResult, Status& why) {
  auto compressed = RingBuffer::Create(1, 102400);
  auto archive = RingBuffer::Create(2, kArchiveBufferCapacity);
  DownloadArgs download{url, compressed, 0, &options};
  ExtractHandle::Shared shared{compressed, archive, folder, 0, nullptr, 0, 0, {}, extract};
  std::thread downloader;
  std::thread unLzmaer;
  std::thread unArchiver;
  bool started = StartStage(downloader, "Downloader", DownloaderStage, &download) &&
                 StartStage(unLzmaer, "UnLZMAer", UnLzmaerStage, &shared) &&
                 StartStage(unArchiver, "UnArchiver", UnArchiverStage, &shared);
  if (unArchiver.joinable()) unArchiver.join();
  compressed->Close();
  archive->Close();
  if (downloader.joinable()) downloader.join();
  if (unLzmaer.joinable()) unLzmaer.join();
  downloadResult = download.result;
  // A transfer abandoned because the stages had what they needed is no
  // failure: whether the archive was whole is theirs to say.
  if (download.result == 1) {
    LogLine("[Streamer] The download of %s failed; its archive is not used.\n", url.c_str());
    why = Status::Incomplete("the download of " + url + " failed");
    return false;
  }
  bool extracted = started && shared.decompressResult == 0 && shared.extractResult == 0;
  if (!started) {
    why = Status::System("a stage thread could not be started");
  } else if (shared.extractResult == kExtractStopped) {
    why = shared.extractStatus;
  } else if (!extracted) {
    why = Status::Incomplete("the archive from " + url + " does not decode or is not whole");
  }
  if (started && !extracted && download.result != 3 && !options.partialPath.empty()) {
    // The bytes arrived but do not make an archive: a later run must not
    // resume from them.
    PartialDownload(options.partialPath).Remove();
  }
  return download.result != 3 && extracted;
}

}  // namespace

bool DownloadToFile(const std::string& url, const std::string& path,
                    const DownloadOptions& options) {
  for (int round = 0;; ++round) {
    int downloadResult = 0;
    bool ok = DownloadToFileOnce(url, path, options, downloadResult);
    if (downloadResult != 3) return ok;
    if (round == kMaxStartsOver) {
      LogChangedTooOften(url);
      return false;
    }
  }
}

bool DownloadAndExtract(const std::string& url, const std::string& folder,
                        const DownloadOptions& options, Status* why,
                        const ExtractOptions* extractOptions) {
  const ExtractOptions extract = extractOptions ? *extractOptions : ExtractOptions::Defaults();
  for (int round = 0;; ++round) {
    int downloadResult = 0;
    Status status;
    bool ok = DownloadAndExtractOnce(url, folder, options, extract, downloadResult, status);
    if (downloadResult != 3 || status.endsTheRun()) {
      if (why) *why = ok ? Status::Ok() : status;
      return ok;
    }
    if (round == kMaxStartsOver) {
      LogChangedTooOften(url);
      if (why) *why = Status::Incomplete("the file kept changing on the server");
      return false;
    }
    // What was extracted came from the file that is gone.
    LogLine("[Streamer] Extracting %s again from its first byte.\n", url.c_str());
    DeleteFolder(folder);
  }
}

Status ExtractArchiveFromFile(const std::string& path, const std::string& folder,
                              const ExtractOptions* options) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return Status::Incomplete("cannot open " + path + ": " + strerror(errno));
  ExtractHandle handle =
      StartExtractStream(OpenFileStream(file, 8192), folder, nullptr, 0, options);
  Status why;
  return WaitForExtractStream(handle, &why) == 0 ? Status::Ok() : why;
}

ExtractHandle StartExtractStream(std::shared_ptr<RingBuffer> compressed, std::string folder,
                                 DeferredUnpacks* outerUnpacks, int nestingDepth,
                                 const ExtractOptions* options) {
  ExtractHandle handle;
  handle.shared = std::make_shared<ExtractHandle::Shared>();
  handle.shared->options = options ? *options : ExtractOptions::Defaults();
  handle.shared->outerUnpacks = outerUnpacks;
  handle.shared->nestingDepth = nestingDepth;
  handle.shared->compressed = std::move(compressed);
  handle.shared->archive = RingBuffer::Create(5, kArchiveBufferCapacity);
  handle.shared->folder = std::move(folder);
  ExtractHandle::Shared* shared = handle.shared.get();
  handle.started = StartStage(handle.unLzmaer, "UnLZMAer", UnLzmaerStage, shared) &&
                   StartStage(handle.unArchiver, "UnArchiver", UnArchiverStage, shared);
  if (!handle.started) {
    // Nobody extracts this stream: a running UnLZMAer finds its writes
    // refused and drains its input, and a caller feeding the input of a
    // stream without one is refused as soon as it would wait.
    handle.shared->archive->Close();
    if (!handle.unLzmaer.joinable()) handle.shared->compressed->Close();
  }
  return handle;
}

int WaitForExtractStream(ExtractHandle& handle, Status* why) {
  if (handle.unArchiver.joinable()) handle.unArchiver.join();
  if (handle.unLzmaer.joinable()) handle.unLzmaer.join();
  if (!handle.started || !handle.shared) {
    if (why) *why = Status::System("the extraction's threads could not be started");
    return 1;
  }
  const ExtractHandle::Shared& shared = *handle.shared;
  if (shared.extractResult == kExtractStopped) {
    if (why) *why = shared.extractStatus;
    return kExtractStopped;
  }
  if (shared.extractResult != 0 || shared.decompressResult != 0) {
    if (why) *why = Status::Incomplete("the archive does not decode or is not whole");
    return 1;
  }
  return 0;
}

}  // namespace qv
