// Partial downloads: what a download took so far, kept so that a later run
// can ask for only the rest.
//
// A partial download is two owner-only files (0600) in a folder of the
// caller's that only its owner may enter (0700): "NAME.part", the first bytes
// of the file at one URL exactly as they arrived, and "NAME.part-info", what
// a request for the rest needs to be safe: the URL, the validator of the
// answer that began the file (its ETag, else its Last-Modified), sent back as
// If-Range so that a file changed on the server starts over instead of being
// spliced, and the file's whole size, which bounds the data. Nothing here is
// trusted beyond that: the resumed archive is checked whole as any other.
//
// One object per download, used on the downloading thread only. Failures of
// the files only end the keeping (logged to the system log): the download
// itself goes on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qv {

class PartialDownload {
 public:
  // `path` is the data file's path ("FOLDER/NAME.part"); empty keeps nothing.
  explicit PartialDownload(std::string path);
  ~PartialDownload();
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;

  bool enabled() const { return !path_.empty(); }
  // True while arriving bytes are kept.
  bool keeping() const { return keeping_; }

  // The number of bytes kept for `url`, with the validator and whole size
  // they were kept under; 0 when there is nothing to resume (no files, a
  // description of another URL, data as large as the whole or larger, or
  // files that cannot be read), in which case whatever was there is removed.
  // When it returns more than 0 the object keeps on appending to that data.
  uint64_t Resumable(const std::string& url, std::string& validator, uint64_t& total);

  // Starts keeping `url` afresh from byte 0, dropping what was kept. False
  // (nothing kept) without a validator or a size, or when the files cannot
  // be made.
  bool Begin(const std::string& url, const std::string& validator, uint64_t total);

  // Appends bytes that arrived at stream offset `offset`: only the bytes
  // that continue the kept data and lie below the whole size are written.
  // On a write failure the files are removed and keeping ends.
  void Append(uint64_t offset, const uint8_t* data, size_t length);

  // Reads kept bytes at `offset` (also after Remove); the count read, 0 at
  // the end, -1 on an error.
  ssize_t Read(uint64_t offset, uint8_t* out, size_t length);

  // Removes both files and ends keeping; bytes already kept stay readable
  // through Read until the object goes.
  void Remove();

  // Once every byte of the whole size is kept: the data file, flushed to
  // disk, becomes the file at `wholePath` (renamed, so the bytes are on disk
  // once), its description goes, and keeping ends. False, with both files
  // removed, when the data is not whole or cannot be moved.
  bool Complete(const std::string& wholePath);

 private:
  bool OpenData(bool truncate);

  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;  // bytes in the data file
  uint64_t total_ = 0;
  bool keeping_ = false;
};

// The data file path for partial download `name` in `folder`, after making
// the folder owner-only (created 0700 when missing) and removing every other
// partial download in it, which no download wants any more. Empty when the
// folder is not a real folder of this user (a link, someone else's) or
// cannot be made, or `name` cannot be a file name: the download then keeps
// nothing. Runs on the thread that starts the download.
std::string PreparePartialDownload(const std::string& folder, const std::string& name);

// Removes the partial downloads folder `folder` with everything in it (not
// through a link); nothing when it does not exist.
void RemovePartialDownloads(const std::string& folder);

}  // namespace qv
