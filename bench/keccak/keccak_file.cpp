// Our Keccak-256 over one file, as one serial stream read in 1 MiB pieces,
// the way the unarchiver hashes an archive's unpacked bytes: the yardstick
// of the extraction benchmark, timed as a whole process like the
// extraction itself. Prints the digest in hex.
//   keccak_file FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "integrity/src/hashes/sha3/sha3_256.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: keccak_file FILE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  std::vector<unsigned char> piece(1u << 20);
  hash_state state;
  qv::kSha3_256Descriptor.init(&state);
  for (;;) {
    ssize_t got = read(fd, piece.data(), piece.size());
    if (got < 0) {
      perror(argv[1]);
      return 1;
    }
    if (got == 0) break;
    qv::kSha3_256Descriptor.process(&state, piece.data(), static_cast<unsigned long>(got));
  }
  close(fd);
  unsigned char digest[32];
  qv::kSha3_256Descriptor.done(&state, digest);
  for (unsigned char byte : digest) printf("%02x", byte);
  printf("\n");
  return 0;
}
