#include "config/tail.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "archive/archive_format.h"
#include "common/helpers.h"
#include "common/log.h"
#include "platform/app.h"

namespace qv {

// ------------------------------------------------------------------ Markers

namespace {

// The pieces live in one record so their order in the program is fixed:
// bytes 32-127 of the tail marker ahead of bytes 0-31, and the params
// marker's seven pieces shuffled. Reading them through a volatile pointer
// keeps the compiler from folding the assembled marker into one constant.
struct MarkerPieces {
  uint8_t tailEnd[96];    // tail marker bytes 32-127
  uint8_t tailStart[32];  // tail marker bytes 0-31
  uint8_t params48[8];    // params marker bytes 48-55
  uint8_t params16[16];   // 16-31
  uint8_t params60[2];    // 60-61
  uint8_t params0[16];    // 0-15
  uint8_t params56[4];    // 56-59
  uint8_t params32[16];   // 32-47
  uint8_t params62[2];    // 62-63
};

const MarkerPieces kPieces = {
    {0x27, 0x58, 0x18, 0x24, 0x15, 0x39, 0x4E, 0x79, 0x2B, 0x76, 0x15, 0x59, 0x3D, 0x57,
     0x49, 0x00, 0x11, 0x29, 0x05, 0x65, 0x2B, 0x10, 0x70, 0x66, 0x5E, 0x2D, 0x40, 0x60,
     0x75, 0x43, 0x30, 0x08, 0x61, 0x4A, 0x74, 0x7E, 0x40, 0x1B, 0x53, 0x3B, 0x56, 0x46,
     0x37, 0x1E, 0x4B, 0x2C, 0x72, 0x59, 0x30, 0x44, 0x3A, 0x3C, 0x2F, 0x44, 0x78, 0x2B,
     0x26, 0x65, 0x71, 0x71, 0x39, 0x73, 0x25, 0x23, 0x10, 0x14, 0x51, 0x24, 0x31, 0x70,
     0x10, 0x4A, 0x0D, 0x05, 0x57, 0x2A, 0x06, 0x0A, 0x53, 0x21, 0x4D, 0x2C, 0x13, 0x00,
     0x36, 0x29, 0x1A, 0x74, 0x47, 0x2D, 0x1A, 0x55, 0x2C, 0x2F, 0x42, 0x63},
    {0x1D, 0x43, 0x2A, 0x50, 0x5B, 0x7A, 0x1F, 0x64, 0x23, 0x47, 0x21,
     0x24, 0x17, 0x32, 0x3C, 0x50, 0x21, 0x6C, 0x04, 0x66, 0x29, 0x5C,
     0x29, 0x7B, 0x0B, 0x5B, 0x19, 0x33, 0x2F, 0x4F, 0x0F, 0x4D},
    {0x1E, 0x6D, 0xC6, 0x10, 0x41, 0x7E, 0x5C, 0xED},
    {0xD4, 0x82, 0x1F, 0x81, 0x52, 0xA1, 0x02, 0x44, 0x2A, 0xEB, 0xAA, 0x7B, 0x79, 0x3B, 0x93,
     0x45},
    {0x3C, 0xE2},
    {0x59, 0xBD, 0xC9, 0x52, 0xAA, 0x35, 0xAD, 0xBB, 0x10, 0xEF, 0xDE, 0x67, 0x2C, 0x47, 0xE0,
     0xB5},
    {0x51, 0xB1, 0x19, 0x1C},
    {0xAE, 0xD2, 0x09, 0x7A, 0x3E, 0x2F, 0x2E, 0xFA, 0xFF, 0x1D, 0xF0, 0x9B, 0x19, 0x7C, 0x15,
     0xB8},
    {0x94, 0xD8},
};

void Place(uint8_t* out, const uint8_t* piece, size_t n) {
  const volatile uint8_t* from = piece;
  for (size_t i = 0; i < n; ++i) out[i] = from[i];
}

}  // namespace

std::array<uint8_t, 128> TailMarker() {
  std::array<uint8_t, 128> m{};
  Place(m.data(), kPieces.tailStart, 32);
  Place(m.data() + 32, kPieces.tailEnd, 96);
  return m;
}

std::array<uint8_t, 64> ParamsMarker() {
  std::array<uint8_t, 64> m{};
  Place(m.data(), kPieces.params0, 16);
  Place(m.data() + 16, kPieces.params16, 16);
  Place(m.data() + 32, kPieces.params32, 16);
  Place(m.data() + 48, kPieces.params48, 8);
  Place(m.data() + 56, kPieces.params56, 4);
  Place(m.data() + 60, kPieces.params60, 2);
  Place(m.data() + 62, kPieces.params62, 2);
  return m;
}

namespace {

// The byte-by-byte scan, for a stream that cannot be positioned.
bool ScanBytes(FILE* file, std::span<const uint8_t> marker) {
  size_t matched = 0;
  int c;
  while (matched < marker.size() && (c = getc_unlocked(file)) != EOF) {
    if (static_cast<uint8_t>(c) == marker[matched]) {
      ++matched;
    } else {
      // Neither marker's first byte occurs again inside it, so a broken
      // match can only restart at the byte that broke it.
      matched = static_cast<uint8_t>(c) == marker[0] ? 1 : 0;
    }
  }
  return matched == marker.size();
}

// The scan runs over the whole program at every start, so a seekable file is
// searched a block at a time; the block's last marker-length − 1 bytes are
// carried into the next one, so a marker across two blocks is still found.
// Gives the offset right after the first occurrence, or -1.
off_t ScanBlocks(FILE* file, off_t start, std::span<const uint8_t> marker) {
  constexpr size_t kBlock = 64 * 1024;
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kBlock + marker.size());
  size_t kept = 0;
  off_t bufferStart = start;  // file offset of buffer[0]
  for (;;) {
    size_t n = fread(buffer.get() + kept, 1, kBlock, file);
    size_t have = kept + n;
    if (const void* hit = memmem(buffer.get(), have, marker.data(), marker.size())) {
      return bufferStart + (static_cast<const uint8_t*>(hit) - buffer.get()) +
             static_cast<off_t>(marker.size());
    }
    if (n == 0) return -1;
    size_t keep = std::min(have, marker.size() - 1);
    memmove(buffer.get(), buffer.get() + have - keep, keep);
    bufferStart += static_cast<off_t>(have - keep);
    kept = keep;
  }
}

}  // namespace

bool FindMarker(FILE* file, std::span<const uint8_t> marker, const char* label) {
  bool found;
  off_t start = ftello(file);
  if (start >= 0 && !marker.empty()) {
    off_t after = ScanBlocks(file, start, marker);
    found = after >= 0 && fseeko(file, after, SEEK_SET) == 0;
  } else {
    found = ScanBytes(file, marker);
  }
  if (found) return true;
  LogLine("Could not find marker: %s\n", label);
  return false;
}

// ------------------------------------------------------- Params and tail

namespace {

// The longest field each stream's readers take out of it, NUL included:
// a params value; in the tail the public key, longer than any field of the
// archive entries that follow it there.
constexpr int kParamsValueLimit = 200000;
constexpr int kLongestTailField =
    *std::max_element(kTailFieldLimits.begin(), kTailFieldLimits.end());
static_assert(kLongestTailField >= archive_format::kSignatureHexLimit &&
              kLongestTailField >= archive_format::kFieldLimit);

}  // namespace

std::shared_ptr<RingBuffer> OpenParamsFile(const std::string& executableDirectory) {
  LogLine("[Extractor] The executable dir is %s\n", executableDirectory.c_str());
  std::string path =
      PathJoin(executableDirectory, {"..", "Resources", "AppParams.excludefromsigning"});
  if (!FileExists(path)) {
    path = PathJoin(executableDirectory, {"..", "Resources", "params.lproj", "locversion.plist"});
  }
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    LogLine(
        "[Extractor] *********************** Failed to extract wrapper params - couldn't open "
        "params file\n");
    return nullptr;
  }
  std::array<uint8_t, 64> marker = ParamsMarker();
  if (!FindMarker(file, marker, "Params")) {
    fclose(file);
    return nullptr;
  }
  return OpenFileStream(file, kParamsValueLimit);
}

namespace {

void Describe(FILE* file, TailPlace* place) {
  if (!place) return;
  place->start = ftello(file);
  int fd = fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
  place->file = fd >= 0 && place->start >= 0 ? std::make_shared<Fd>(fd) : nullptr;
  if (!place->file && fd >= 0) close(fd);
}

}  // namespace

std::shared_ptr<RingBuffer> OpenTail(const std::string& programPath,
                                     const std::string& executableDirectory, TailPlace* place) {
  FILE* file = fopen(programPath.c_str(), "rb");
  if (!file) {
    LogLine(
        "[Extractor] ************************* Failed to extract wrapper tail - couldn't open "
        "file %s\n",
        programPath.c_str());
    return nullptr;
  }
  // The tail is appended to the program, whose own bytes never hold its
  // marker (the marker is assembled where it is needed): the search starts
  // after the program image instead of reading the whole program first.
  if (off_t image = platform::ProgramImageSize(fileno(file)); image > 0) {
    fseeko(file, image, SEEK_SET);
  }
  std::array<uint8_t, 128> marker = TailMarker();
  if (FindMarker(file, marker, "Tail")) {
    LogLine("[Extractor] Found tail marker\n");
    Describe(file, place);
    return OpenFileStream(file, kLongestTailField);
  }
  fclose(file);
  std::string fallback = PathJoin(executableDirectory, {"..", "Resources", "Tail"});
  LogLine("[Extractor] The executable dir is %s\n", executableDirectory.c_str());
  LogLine("[Extractor] No tail found. Trying %s\n", fallback.c_str());
  file = fopen(fallback.c_str(), "rb");
  if (!file) {
    LogLine(
        "[Extractor] ************************* Failed to extract wrapper tail - couldn't open "
        "file %s\n",
        fallback.c_str());
    return nullptr;
  }
  Describe(file, place);
  return OpenFileStream(file, kLongestTailField);
}

TailFields ReadTailFields(RingBuffer& tail) {
  TailFields f;
  std::optional<std::string>* slots[] = {
      &f.appName,         &f.appVersion,          &f.jreVersion,        &f.guVersion,
      &f.minSplashMs,     &f.signaturePublicKey,  &f.canOverrideSplash, &f.installType,
      &f.silentParameter, &f.requiredJavaVersion, &f.updateUrl,         &f.skipSystemJre};
  static const char* kLabels[] = {
      "App Name",         "App Version",           "JRE Version",         "GU Version",
      "Min Splash MS",    "Signature Public Key",  "Can Override Splash", "Install Type",
      "Silent Parameter", "Required Java Version", "Update URL",          "Skip System JRE"};
  for (size_t i = 0; i < kTailFieldLimits.size(); ++i) {
    *slots[i] = ReadField(tail, kLabels[i], kTailFieldLimits[i]);
  }
  return f;
}

std::optional<off_t> TailEntriesStart(const TailFields& fields, off_t start) {
  const std::optional<std::string>* slots[] = {
      &fields.appName,           &fields.appVersion,
      &fields.jreVersion,        &fields.guVersion,
      &fields.minSplashMs,       &fields.signaturePublicKey,
      &fields.canOverrideSplash, &fields.installType,
      &fields.silentParameter,   &fields.requiredJavaVersion,
      &fields.updateUrl,         &fields.skipSystemJre};
  off_t offset = start;
  for (const std::optional<std::string>* slot : slots) {
    if (!*slot) return std::nullopt;
    offset += static_cast<off_t>((*slot)->size()) + 1;  // the field and its NUL
  }
  return offset;
}

ParamsContent ReadParams(RingBuffer& params) {
  ParamsContent content;
  content.count = ReadNumberField(params, "Params Count");
  for (int64_t i = 0; i < content.count; ++i) {
    std::optional<std::string> name = ReadField(params, "Param Name", 1024);
    if (!name) break;
    std::optional<std::string> value = ReadField(params, "Param Value", kParamsValueLimit);
    if (!value) break;
    content.pairs.push_back({std::move(*name), std::move(*value)});
  }
  return content;
}

std::array<std::string, 10> ReadLauncherTailStrings(FILE* file) {
  std::array<std::string, 10> strings;
  for (size_t i = 0; i < strings.size(); ++i) strings[i] = READSTRING(file, kLauncherTailLimits[i]);
  return strings;
}

}  // namespace qv
