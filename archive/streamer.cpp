#include "archive/streamer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "archive/archive_format.h"
#include "archive/lzma_stage.h"
#include "archive/unarchiver.h"
#include "common/log.h"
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
};

struct FileSaverArgs {
  FILE* file = nullptr;
  std::string path;
  std::shared_ptr<RingBuffer> input;
  int result = 0;
};

void DownloaderStage(DownloadArgs* args) {
  LogLine("[Streamer] [Downloader] Starting...\n");
  args->result = DownloadIntoBuffer(args->url.c_str(), *args->output);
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
};

namespace {

void UnLzmaerStage(ExtractHandle::Shared* args) {
  LogLine("[Streamer] [UnLZMAer] Starting...\n");
  args->decompressResult = DecompressStream(*args->compressed, *args->archive);
  // Past a decoder error nobody reads the compressed bytes any more; a
  // producer waiting for room must not wait for ever.
  args->compressed->Close();
  LogLine("[Streamer] [UnLZMAer] Done (%d).\n", args->decompressResult);
}

void UnArchiverStage(ExtractHandle::Shared* args) {
  LogLine("[Streamer] [UnArchiver] Starting...\n");
  ExtractNestedArchive(*args->archive, args->folder, args->outerUnpacks);
  // The archive may end (at its signature block) before its bytes do;
  // release a decoder still waiting to hand over the rest.
  args->archive->Close();
  LogLine("[Streamer] [UnArchiver] Done.\n");
}

}  // namespace

// ---------------------------------------------------------------- Pipelines

namespace {

// Buffers the UnArchiver reads fields from; the decoder fills them.
constexpr int kArchiveBufferCapacity = 102400;
static_assert(kArchiveBufferCapacity >=
              FieldStreamCapacity(archive_format::kSignatureHexLimit, kLargestDecodedWrite));

}  // namespace

bool DownloadToFile(const std::string& url, const std::string& path) {
  auto buffer = RingBuffer::Create(4, 102400);
  LogLine("[Streamer] Downloading from %s into %s\n", url.c_str(), path.c_str());
  FileSaverArgs saver{fopen(path.c_str(), "wb"), path, buffer, 0};
  // The transfer still runs, drained into nothing, so the Downloader ends
  // the way it always does; the result is false.
  if (!saver.file) LogLine("[Streamer] Unable to open %s for writing.\n", path.c_str());
  DownloadArgs download{url, buffer, 0};
  std::thread downloader(DownloaderStage, &download);
  std::thread fileSaver(FileSaverStage, &saver);
  downloader.join();
  fileSaver.join();
  return download.result == 0 && saver.result == 0;
}

bool DownloadAndExtract(const std::string& url, const std::string& folder) {
  auto compressed = RingBuffer::Create(1, 102400);
  auto archive = RingBuffer::Create(2, kArchiveBufferCapacity);
  DownloadArgs download{url, compressed, 0};
  ExtractHandle::Shared shared{compressed, archive, folder, 0, nullptr};
  std::thread downloader(DownloaderStage, &download);
  std::thread unLzmaer(UnLzmaerStage, &shared);
  std::thread unArchiver(UnArchiverStage, &shared);
  unArchiver.join();
  compressed->Close();
  archive->Close();
  downloader.join();
  unLzmaer.join();
  // A transfer abandoned because the stages had what they needed is no
  // failure: whether the archive was whole is theirs to say.
  return download.result != 1 && shared.decompressResult == 0;
}

ExtractHandle StartExtractStream(std::shared_ptr<RingBuffer> compressed, std::string folder,
                                 DeferredUnpacks* outerUnpacks) {
  ExtractHandle handle;
  handle.shared = std::make_shared<ExtractHandle::Shared>();
  handle.shared->outerUnpacks = outerUnpacks;
  handle.shared->compressed = std::move(compressed);
  handle.shared->archive = RingBuffer::Create(5, kArchiveBufferCapacity);
  handle.shared->folder = std::move(folder);
  handle.unLzmaer = std::thread(UnLzmaerStage, handle.shared.get());
  handle.unArchiver = std::thread(UnArchiverStage, handle.shared.get());
  return handle;
}

int WaitForExtractStream(ExtractHandle& handle) {
  if (handle.unArchiver.joinable()) handle.unArchiver.join();
  if (handle.unLzmaer.joinable()) handle.unLzmaer.join();
  return handle.shared ? handle.shared->decompressResult : 1;
}

}  // namespace qv
