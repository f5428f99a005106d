/*
 * Finds out where the running program lives and which bundle holds it, and measures how much of a
 * file its ELF image takes up. The bundle name comes from a chain: the link in /proc gives the
 * program's path, the path's last folders are compared with the bundle layout, and only then is
 * the property list read. The menu functions share one list of titles that nothing here fills, so
 * they act as for an empty menu.
 */
#include "platform/app.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/bundle.h"

namespace qv::platform {

std::optional<std::string> BundleNameForProgram(const std::string& programPath) {
  // <bundle>.app/Contents/MacOS/<program>
  std::filesystem::path program(programPath);
  // The layout is judged from the text of the path alone: "/opt/My.app/Contents/MacOS/run" leads
  // to "/opt/My.app/Contents/Info.plist", while a bare "run" has no parents to match and gives
  // nullopt.
  std::filesystem::path macos = program.parent_path();
  std::filesystem::path contents = macos.parent_path();
  std::filesystem::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
      bundle.extension() != ".app") {
    return std::nullopt;
  }
  return PlistString((contents / "Info.plist").string(), "CFBundleName");
}

std::string MainExecutablePath() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

namespace {

// Reads exactly `size` bytes at `offset`.
bool ReadAt(int fd, void* into, size_t size, off_t offset) {
  auto* out = static_cast<char*>(into);
  while (size > 0) {
    ssize_t n = pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    // Reaching the end of the file early counts as failure too, so a cut-off header or table is
    // never used half-filled.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

off_t ProgramImageSize(int fd) {
  Elf64_Ehdr header{};
  // The headers are read straight into the Elf64 structs without converting byte order or entry
  // size, so any other layout has to be refused here.
  if (!ReadAt(fd, &header, sizeof header, 0) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_shentsize != sizeof(Elf64_Shdr)) {
    return 0;
  }
  // More sections than the header can count are counted elsewhere; such a
  // file is read from its start.
  if (header.e_shoff != 0 && header.e_shnum == 0) return 0;
  // The image ends at the furthest byte anything reaches. A section table at 10000 with 30 entries
  // of 64 bytes moves the end to 11920, where appended data would begin.
  uint64_t end = sizeof header;
  auto extend = [&end](uint64_t offset, uint64_t size) {
    if (offset + size < offset) return false;  // wraps: not a sound image
    end = std::max(end, offset + size);
    return true;
  };
  // Both counts are 16-bit fields, so even a damaged header asks for no more than about 4 MB per
  // table.
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!extend(header.e_phoff, segments.size() * sizeof(Elf64_Phdr)) ||
      !extend(header.e_shoff, sections.size() * sizeof(Elf64_Shdr)) ||
      (!segments.empty() && !ReadAt(fd, segments.data(), segments.size() * sizeof(Elf64_Phdr),
                                    static_cast<off_t>(header.e_phoff))) ||
      (!sections.empty() && !ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr),
                                    static_cast<off_t>(header.e_shoff)))) {
    return 0;
  }
  for (const Elf64_Phdr& segment : segments) {
    if (!extend(segment.p_offset, segment.p_filesz)) return 0;
  }
  for (const Elf64_Shdr& section : sections) {
    // A SHT_NOBITS section such as .bss has a size in memory but no bytes in the file; counting it
    // could push the end past the real image.
    if (section.sh_type != SHT_NOBITS && !extend(section.sh_offset, section.sh_size)) return 0;
  }
  struct stat st {};
  // An end beyond the file means a truncated image. Passing this test also guarantees that the
  // value fits off_t.
  if (fstat(fd, &st) != 0 || end > static_cast<uint64_t>(st.st_size)) return 0;
  return static_cast<off_t>(end);
}

std::optional<std::string> MainBundleName() {
  std::string self = MainExecutablePath();
  if (self.empty()) return std::nullopt;
  return BundleNameForProgram(self);
}

std::string ProcessName() {
  // glibc takes this from argv[0], after its last slash, so it follows the name used at start,
  // unlike the resolved path of MainExecutablePath.
  return program_invocation_short_name;
}

bool LoadNib(const std::string& bundlePath, const std::string& nibName, const std::string& type) {
  // There is no nib format and no framework bundle that would hold one on
  // this platform: nothing is loaded and the menu keeps its (empty) items.
  (void)nibName;
  (void)type;
  (void)bundlePath;
  return false;
}

namespace {
// Titles of the application menu; empty, since no nib ever fills it here.
std::vector<std::string>& MenuTitles() {
  static std::vector<std::string> titles;
  return titles;
}
}  // namespace

int ApplicationMenuItemCount() {
  return static_cast<int>(MenuTitles().size());
}

std::string ApplicationMenuItemTitle(int index) {
  // With the list empty, every index is out of range and yields "".
  if (index < 0 || index >= ApplicationMenuItemCount()) return std::string();
  return MenuTitles()[index];
}

void SetApplicationMenuItemTitle(int index, const std::string& title) {
  if (index < 0 || index >= ApplicationMenuItemCount()) return;
  MenuTitles()[index] = title;
}

void ActivateIgnoringOtherApps() {}

}  // namespace qv::platform
