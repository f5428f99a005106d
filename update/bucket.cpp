/*
 * Keeps one random number per master folder and turns it into a yes or no for a release offered to
 * a share of clients. The number is read from its file, or drawn and linked into place when there
 * is none, and is read back before it is returned. The position is then computed from that number,
 * the role and the version without any stored state, so the same inputs give the same answer on
 * every run.
 */
#include "update/bucket.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd.h"
#include "common/fs.h"
#include "common/helpers.h"
#include "common/log.h"

namespace qv::update {

namespace {

// A remainder below this also fits the int64_t that ReadBucket parses into.
constexpr uint64_t kBucketLimit = 1000000000000000000ULL;  // 18 digits

// SplitMix64's finalizer: every bit of the input reaches every bit of the
// output, so neighbouring versions give unrelated positions.
uint64_t Mix(uint64_t x) {
  // Each step can be undone (a shift-xor, or a product with an odd constant modulo 2^64), so two
  // different inputs never give the same output.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// The bucket's file as kept, or none: missing (`missing` set), refused or
// not a bucket (logged).
std::optional<uint64_t> ReadBucket(const std::string& master, bool& missing) {
  missing = false;
  std::string refused;
  Fd fd(OpenTrustedFile(master, {kBucketFile}, &refused));
  if (fd.get() < 0) {
    // An empty reason is taken as "no such file", the one case in which the caller may make a new
    // bucket.
    if (refused.empty()) {
      missing = true;
    } else {
      LogLine("[Update] Refusing %s: %s; no share below 100 %% reaches this machine\n", kBucketFile,
              refused.c_str());
    }
    return std::nullopt;
  }
  std::string text = ReadAtMost(fd.get(), 64);
  int64_t number = 0;
  // Nine bytes is the shortest valid text: the 7 of "bucket ", one digit and the line feed. Taking
  // size - 8 bytes from offset 7 leaves just the digits.
  if (text.size() < 9 || text.compare(0, 7, "bucket ") != 0 || text.back() != '\n' ||
      !ReadReleaseNumber(std::string_view(text).substr(7, text.size() - 8), number)) {
    LogLine(
        "[Update] Refusing %s: it is not a bucket; no share below 100 %% reaches this machine\n",
        kBucketFile);
    return std::nullopt;
  }
  return static_cast<uint64_t>(number);
}

}  // namespace

std::optional<uint64_t> ReadOrMakeBucket(const std::string& masterFolder) {
  bool missing = false;
  if (std::optional<uint64_t> bucket = ReadBucket(masterFolder, missing)) return bucket;
  if (!missing) return std::nullopt;
  uint64_t random = 0;
  if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    LogLine("[Update] Cannot draw a bucket (%s)\n", strerror(errno));
    return std::nullopt;
  }
  std::string text = "bucket " + std::to_string(random % kBucketLimit) + "\n";
  std::string path = PathJoin(masterFolder, {kBucketFile});
  std::string scratch = path + "." + std::to_string(getpid()) + ".new";
  // A scratch file left by an earlier process with the same pid would make the O_EXCL open below
  // fail.
  unlink(scratch.c_str());
  {
    Fd fd(open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // Synced before it is linked, so that the final name is not given to content still waiting to
    // be written.
    bool written = fd.get() >= 0 &&
                   write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                   fsync(fd.get()) == 0;
    if (!written) {
      LogLine("[Update] Cannot write %s (%s)\n", scratch.c_str(), strerror(errno));
      unlink(scratch.c_str());
      return std::nullopt;
    }
  }
  // link() never replaces: of two updaters drawing at once, the first one's
  // number stays, and both read it back.
  if (link(scratch.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    LogLine("[Update] Cannot keep %s (%s)\n", path.c_str(), strerror(errno));
  }
  unlink(scratch.c_str());
  // Reading the file again returns the number that was kept, which may be another updater's; if
  // the link failed and no file is there, the result is none.
  return ReadBucket(masterFolder, missing);
}

int64_t BucketPosition(uint64_t bucket, ReleaseRole role, int64_t version) {
  // Multiplying by 4 leaves room for the role: version 10 with role value 1 gives 41, which no
  // other pair gives while role values stay below 4.
  uint64_t x = Mix(bucket ^ Mix(static_cast<uint64_t>(version) * 4 + static_cast<uint64_t>(role)));
  return static_cast<int64_t>(x % static_cast<uint64_t>(kBucketPositions));
}

bool BucketInShare(std::optional<uint64_t> bucket, ReleaseRole role, int64_t version, int share) {
  // Tested before the bucket, so a machine without one still gets a full release.
  if (share >= 100) return true;
  if (!bucket || share <= 0) return false;
  // A share of 5 takes positions 0 to 499 and a share of 20 takes 0 to 1999, so raising it drops
  // nobody.
  return BucketPosition(*bucket, role, version) <
         static_cast<int64_t>(share) * (kBucketPositions / 100);
}

}  // namespace qv::update
