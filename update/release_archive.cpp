#include "update/release_archive.h"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include "archive/streamer.h"
#include "integrity/signing.h"
#include "stream/ring_buffer.h"
#include "update/fetch.h"

namespace qv::update {

bool FetchReleaseArchive(const std::string& url, const std::string& path, const ReleaseEntry& entry,
                         std::string& error) {
  if (!FetchToFile(url, path, entry.length, error)) return false;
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

bool ExtractArchiveFile(const std::string& path, const std::string& folder) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return false;
  ExtractHandle handle = StartExtractStream(OpenFileStream(file, 8192), folder);
  return WaitForExtractStream(handle) == 0;
}

}  // namespace qv::update
