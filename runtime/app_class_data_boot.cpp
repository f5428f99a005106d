/*
 * Packs a folder of classes into a jar that the JVM can take on its boot class path, holding the
 * whole jar in memory while it is built. The tree is read through directory descriptors, sorted by
 * name and written as an uncompressed zip with a fixed date, so the same names and contents give
 * the same bytes. Those bytes are compared with the jar already there, and the file is replaced
 * only when they differ. The caller depends on this: it counts the jar's change time among what an
 * archive was made from, so a needless rewrite would make a good archive stale.
 */
#include "runtime/app_class_data_boot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/fd.h"
#include "common/helpers.h"
#include "common/install_fs.h"

namespace qv {

namespace {

constexpr size_t kMostFiles = 65535;  // what a zip without its 64-bit records counts
constexpr size_t kMostBytes = 64u << 20;
// Bounds the recursion and the folders held open at once. With names of at most 255 bytes, the
// longest path is 64 * 256 + 255 = 16639 bytes, which fits the zip's 16-bit name length.
constexpr int kDeepest = 64;

// ---------------------------------------------------------------- CRC-32

uint32_t Crc32(const std::string& bytes) {
  // Built once, on the first call: entry i is the remainder of byte i after eight shifts, lowest
  // bit first, as zip expects.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// --------------------------------------------------------------- Reading

struct File {
  std::string name;  // relative, '/'-separated
  std::string bytes;
};

// Appends what is left of `fd` to `bytes`, which may grow to `room` and no further. With room 10
// and 8 bytes held, a read of 3 fails with EFBIG. On false, errno tells why.
bool ReadAll(int fd, std::string& bytes, size_t room) {
  char chunk[1 << 16];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    // The min keeps the unsigned subtraction from wrapping.
    if (static_cast<size_t>(got) > room - std::min(room, bytes.size())) {
      errno = EFBIG;
      return false;
    }
    bytes.append(chunk, static_cast<size_t>(got));
  }
}

// The regular files below the open folder `dir` into `files`, with `prefix`
// before their names; `total` counts their bytes. False with `why` set.
bool Collect(int dir, const std::string& prefix, int depth, std::vector<File>& files,
             size_t& total, std::string& why) {
  // closedir closes the descriptor it was given, and `dir` is still needed for the calls below, so
  // the listing gets a duplicate.
  int listFd = dup(dir);
  DIR* list = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!list) {
    if (listFd >= 0) close(listFd);
    why = strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(list)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(list);
  for (const std::string& name : names) {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Fd sub(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0 || depth >= kDeepest) {
        why = prefix + name + (sub.get() < 0 ? ": " + std::string(strerror(errno)) : ": too deep");
        return false;
      }
      if (!Collect(sub.get(), prefix + name + "/", depth + 1, files, total, why)) return false;
      continue;
    }
    // Links were not followed above, so they are left out here along with sockets and devices.
    if (!S_ISREG(st.st_mode)) continue;
    Fd in(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    File file{prefix + name, {}};
    // `total` never passes kMostBytes, since each file gets only the room the earlier ones left.
    if (in.get() < 0 || !ReadAll(in.get(), file.bytes, kMostBytes - total)) {
      why = prefix + name + ": " + strerror(errno);
      return false;
    }
    total += file.bytes.size();
    files.push_back(std::move(file));
    if (files.size() > kMostFiles) {
      why = "more than 65535 files";
      return false;
    }
  }
  return true;
}

// --------------------------------------------------------------- Writing

void Put16(std::string& out, uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

// Low half first, so 0x04034b50 is written as the bytes 50 4b 03 04.
void Put32(std::string& out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// A zip of `files`, each stored, dated 1980-01-01 00:00, names in UTF-8.
std::string StoredZip(const std::vector<File>& files) {
  // Years since 1980, month and day packed into 16 bits: 0 | 32 | 1 = 33. A real date would change
  // the jar's bytes without any change of its classes.
  constexpr uint32_t kDosDate = (0 << 9) | (1 << 5) | 1;
  constexpr uint32_t kUtf8Names = 1u << 11;
  std::string out, central;
  for (const File& file : files) {
    uint32_t offset = static_cast<uint32_t>(out.size());
    uint32_t crc = Crc32(file.bytes);
    uint32_t size = static_cast<uint32_t>(file.bytes.size());
    // The run of fields that a local header and its central record share, in the same order. The
    // size goes in twice because stored data is as long packed as unpacked.
    auto common = [&](std::string& to) {
      Put16(to, 10);  // the version needed: stored entries
      Put16(to, kUtf8Names);
      Put16(to, 0);  // stored
      Put16(to, 0);  // time
      Put16(to, kDosDate);
      Put32(to, crc);
      Put32(to, size);
      Put32(to, size);
      Put16(to, static_cast<uint32_t>(file.name.size()));
      Put16(to, 0);  // no extra field
    };
    Put32(out, 0x04034b50);
    common(out);
    out += file.name;
    out += file.bytes;
    Put32(central, 0x02014b50);
    Put16(central, 20);  // made by
    common(central);
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, 0);  // external attributes
    // Where the entry's local header starts, taken before anything of it was appended.
    Put32(central, offset);
    central += file.name;
  }
  uint32_t centralAt = static_cast<uint32_t>(out.size());
  out += central;
  // The end record, from which a reader finds the central directory: its counts, size and start.
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(files.size()));
  Put16(out, static_cast<uint32_t>(files.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, centralAt);
  Put16(out, 0);
  return out;
}

// FNV-1a, to name the jar after the folder it holds.
std::string NameOf(const std::string& classesFolder) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : classesFolder) hash = (hash ^ c) * 0x100000001b3ull;
  char text[40];
  snprintf(text, sizeof text, "boot-%016llx.jar", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace

std::optional<std::string> BootClassesJar(const std::string& folder,
                                          const std::string& classesFolder, std::string& why) {
  Fd root(open(classesFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    why = classesFolder + ": " + strerror(errno);
    return std::nullopt;
  }
  std::vector<File> files;
  size_t total = 0;
  if (!Collect(root.get(), "", 0, files, total, why)) {
    why = classesFolder + "/" + why;
    return std::nullopt;
  }
  // readdir promises no order, and the comparison below needs the same one each time.
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.name < b.name; });
  std::string jar = StoredZip(files);
  std::string path = PathJoin(folder, {NameOf(classesFolder)});
  std::string now;
  if (Fd old(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)); old.get() >= 0) {
    struct stat st {};
    if (fstat(old.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<size_t>(st.st_size) == jar.size() && ReadAll(old.get(), now, jar.size() + 1) &&
        now == jar) {
      // Left untouched, the jar keeps its change time and archives made from it stay usable.
      return path;
    }
  }
  if (!ReplaceFileWhole(path, jar, 0600)) {
    why = path + " cannot be written: " + strerror(errno);
    return std::nullopt;
  }
  return path;
}

}  // namespace qv
