#include "update/release_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "archive/streamer.h"
#include "integrity/signing.h"
#include "stream/ring_buffer.h"
#include "update/fetch.h"

namespace qv::update {

namespace {

// The named digest of the whole file at `path`; removes the file otherwise.
bool CheckArchiveDigest(const std::string& url, const std::string& path, const ReleaseEntry& entry,
                        std::string& error) {
  std::string why;
  std::optional<ArchiveDigest> digest = MixedDigestOfFile(path, &why);
  if (!digest || *digest != entry.digest) {
    error = "its digest is not the one the release file names";
    if (!why.empty()) error += ": " + why;
    error += " (" + url + ")";
    unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

namespace {

// One download of `entry` from `url`. With `kept`, the Downloader keeps the
// bytes and leaves them whole at `path` (DownloadOptions::wholePath), and
// this only counts them; without, they are written to a new file at `path`
// here. `kept` is cleared when the Downloader could keep nothing.
bool DownloadOnce(const std::string& url, const std::string& path, const ReleaseEntry& entry,
                  const DownloadOptions& options, bool& kept, std::string& error) {
  int fd = -1;
  if (!kept) {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = "cannot make " + path + " (" + strerror(errno) + ")";
      return false;
    }
  }
  auto buffer = RingBuffer::Create(1, 1 << 20);
  // The consumer: writes what arrives (unless the Downloader keeps it), and
  // stops the transfer (by closing the buffer) at the first byte past the
  // named length or a failed write.
  int64_t written = 0;
  bool tooLong = false;
  int writeErrno = 0;
  std::thread writer([&] {
    std::vector<uint8_t> block(65536);
    int n;
    while ((n = buffer->Read(block.data(), static_cast<int>(block.size()))) > 0) {
      if (written + n > entry.length) {
        tooLong = true;
        buffer->CloseAndDiscard();
        return;
      }
      for (int off = 0; fd >= 0 && off < n;) {
        ssize_t w = write(fd, block.data() + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          writeErrno = w < 0 ? errno : ENOSPC;
          buffer->CloseAndDiscard();
          return;
        }
        off += static_cast<int>(w);
      }
      written += n;
    }
  });
  // Its signed length gives the download its deadline, past which the
  // caller goes on to the next place.
  DownloadOptions bounded = options;
  if (bounded.deadline.count() == 0) {
    bounded.deadline = bounded.times.DeadlineFor(static_cast<uint64_t>(entry.length));
  }
  if (kept) {
    bounded.wholePath = path;
  } else {
    bounded.partialPath.clear();
  }
  int result = DownloadIntoBuffer(url.c_str(), *buffer, bounded);
  writer.join();
  if (fd >= 0) close(fd);
  struct stat st {};
  if (tooLong) {
    error = "it is longer than the " + std::to_string(entry.length) +
            " bytes the release file names (" + url + ")";
  } else if (writeErrno != 0) {
    error = "cannot write " + path + " (" + strerror(writeErrno) + ")";
  } else if (result != 0) {
    error = "its download failed (" + url + ")";
  } else if (written != entry.length) {
    error = "it has " + std::to_string(written) + " of the " + std::to_string(entry.length) +
            " bytes the release file names (" + url + ")";
  } else if (kept && (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                      st.st_size != entry.length)) {
    // The bytes came whole, but the Downloader could not keep them.
    kept = false;
    error = "its bytes could not be kept in " + path;
  } else {
    return true;
  }
  unlink(path.c_str());
  return false;
}

}  // namespace

bool DownloadReleaseArchive(const std::string& url, const std::string& path,
                            const ReleaseEntry& entry, const DownloadOptions& options,
                            std::string& error) {
  // Kept bytes make the file itself: it is on disk once, and a cut run's
  // bytes are resumed from.
  bool kept = !options.partialPath.empty();
  if (kept) unlink(path.c_str());
  bool whole = DownloadOnce(url, path, entry, options, kept, error);
  if (!whole && !kept && !options.partialPath.empty()) {
    // A server without a validator, or keeping that failed: fetched once
    // more, written here.
    whole = DownloadOnce(url, path, entry, options, kept, error);
  }
  return whole && CheckArchiveDigest(url, path, entry, error);
}

bool FetchReleaseArchive(const std::string& url, const std::string& path, const ReleaseEntry& entry,
                         std::string& error) {
  if (!FetchToFile(url, path, entry.length, error)) return false;
  return CheckArchiveDigest(url, path, entry, error);
}

}  // namespace qv::update
