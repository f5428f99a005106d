// The Streamer: stage threads joined by ring buffers, so that downloading,
// decompressing, unpacking and writing overlap, and the three pipelines the
// rest of the system calls.
//
// Buffer ids and capacities (bytes), named in "RB" diagnostics:
//   1  102400  DownloadAndExtract: Downloader -> UnLZMAer
//   2  102400  DownloadAndExtract: UnLZMAer -> UnArchiver
//   3  204800  OpenFileStream (stream/ring_buffer.h): FileReader -> tail reader
//              (more for the params file, by the capacity rule there)
//   4  102400  DownloadToFile: Downloader -> FileSaver
//   5  102400  StartExtractStream: UnLZMAer -> UnArchiver
// The compressed input of StartExtractStream is made by its caller (id 5,
// 1048576 bytes, for nested archives and the wrapper's extract test).
//
// Every producer closes its output when it ends, and every consumer that
// stops early closes its input, so no stage is left waiting on a buffer.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "archive/unarchiver.h"
#include "common/status.h"
#include "net/downloader.h"
#include "stream/ring_buffer.h"

namespace qv {

// The two threads of StartExtractStream and what they share. `started` is
// false when either thread could not be started: the stream is then not
// extracted, its buffers are closed, and waiting gives 1.
struct ExtractHandle {
  struct Shared;
  std::shared_ptr<Shared> shared;
  std::thread unArchiver;
  std::thread unLzmaer;
  bool started = false;
};

// Fetches `url` into the file at `path` (created or truncated). True when
// the transfer finished and the file was written; the file keeps whatever
// arrived either way. The download retries as DownloadIntoBuffer does (with
// `options`); a file that changed on the server while it arrived is fetched
// again from its first byte (twice at most). A path that cannot be opened
// gives false once the transfer has been drained, as does a stage thread
// that cannot be started. Blocks the calling thread.
bool DownloadToFile(const std::string& url, const std::string& path,
                    const DownloadOptions& options = {});

// Fetches, decompresses and extracts the archive at `url` into `folder`.
// True when the transfer finished, the decompression succeeded and the
// archive was extracted whole; it has then been verified. False otherwise,
// with `why` (when given) saying what failed: an extraction that was
// stopped (a failed verification, a file that cannot be written) gives the
// unarchiver's Status, whose endsTheRun() is true. A failed transfer
// is logged as such, with its cause; what arrived stays in the folder for
// the caller to remove. False, with a log line, when a stage thread cannot
// be started. The download retries and resumes as DownloadIntoBuffer does,
// with `options` (kept bytes, progress); when the file on the server changed
// meanwhile, the folder is emptied and the archive fetched again from its
// first byte (twice at most). Bytes that arrived whole but do not decode or
// extract are not kept for a later run. Blocks the calling thread.
bool DownloadAndExtract(const std::string& url, const std::string& folder,
                        const DownloadOptions& options = {}, Status* why = nullptr,
                        const ExtractOptions* extract = nullptr);

// Extracts the archive file at `path` into `folder`. Ok when it was
// decompressed, extracted whole and verified; otherwise what failed, the
// cause logged: kIncomplete for a file that cannot be opened, does not
// decode or ends early, and the unarchiver's Status (endsTheRun()) for a
// signature that does not verify or a file that cannot be written. What was
// extracted is the caller's to remove.
Status ExtractArchiveFromFile(const std::string& path, const std::string& folder,
                              const ExtractOptions* options = nullptr);

// Starts an UnLZMAer (compressed -> a new buffer id 5 of 102400 bytes) and
// an UnArchiver (that buffer -> `folder`). The caller feeds `compressed`,
// closes it, and then calls WaitForExtractStream. With `outerUnpacks` the
// archive is nested in one the caller extracts, and its pack200 entries are
// left there for the caller to unpack (ExtractNestedArchive); the list is
// written only until WaitForExtractStream returns. `nestingDepth` is how
// many archives the stream's archive is nested in (0 for one of its own).
// `options` are the extraction's settings (absent: ExtractOptions::Defaults()),
// copied for the stream; every pipeline here takes them the same way.
// When a thread cannot start, logs it and returns a handle that is not
// `started`; feeding it is harmless.
ExtractHandle StartExtractStream(std::shared_ptr<RingBuffer> compressed, std::string folder,
                                 DeferredUnpacks* outerUnpacks = nullptr, int nestingDepth = 0,
                                 const ExtractOptions* options = nullptr);

// Waits for the UnArchiver, then for the UnLZMAer; 0 when the archive was
// decompressed and extracted whole, kExtractStopped when the unarchiver
// stopped it (archive/unarchiver.h), 1 otherwise (also for a stream that
// was never started). `why`, when given, says what failed.
int WaitForExtractStream(ExtractHandle& handle, Status* why = nullptr);

}  // namespace qv
