// Extracts an archive that is not compressed (an archive's unpacked bytes)
// into a new folder, checking its signature, with the wrapper's own
// unarchiver: the file is mapped and fed to the unarchiver from a thread of
// its own, straight from the page cache, so no decoder takes part and no
// copy of it is made before the extraction starts. Timed as a whole
// process against our Keccak-256 over the same file, it shows whether
// anything besides the hash sets the pace of an extraction.
//   unarchive_stream PUBLIC_KEY FILE DIR
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "archive/unarchiver.h"
#include "common/helpers.h"
#include "integrity/signature.h"
#include "integrity/signing.h"
#include "stream/ring_buffer.h"

namespace {

// The whole file, mapped read-only; empty on failure (errno set).
std::span<const char> MapFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  void* base = MAP_FAILED;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    base = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  close(fd);
  if (base == MAP_FAILED) return {};
  madvise(base, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
  return {static_cast<const char*>(base), static_cast<size_t>(st.st_size)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: unarchive_stream PUBLIC_KEY FILE DIR\n");
    return 2;
  }
  std::string error;
  std::optional<std::string> hex = qv::ReadPublicKeyFile(argv[1], &error);
  if (!hex) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::vector<uint8_t> der(hex->size() / 2 + 2);
  int count = qv::HexToBytes(der, *hex);
  qv::RsaKeyPtr key = qv::ImportPublicKey(der.data(), static_cast<size_t>(count));
  if (!key) {
    fprintf(stderr, "%s holds no public key\n", argv[1]);
    return 1;
  }
  qv::SetSignatureKey(std::move(key));
  std::span<const char> bytes = MapFile(argv[2]);
  if (bytes.empty()) {
    perror(argv[2]);
    return 1;
  }
  if (mkdir(argv[3], 0755) != 0) {
    perror(argv[3]);
    return 1;
  }
  // As large as the buffer the decoder fills in the pipelines.
  auto input = qv::RingBuffer::Create(2, 1048576);
  std::thread feeder([&] {
    for (size_t done = 0; done < bytes.size();) {
      int piece = static_cast<int>(std::min<size_t>(bytes.size() - done, 51200));
      if (input->Write(bytes.data() + done, piece) < 0) break;
      done += static_cast<size_t>(piece);
    }
    input->Close();
  });
  int result = qv::ExtractArchive(*input, argv[3]);
  input->Close();
  feeder.join();
  return result;
}
