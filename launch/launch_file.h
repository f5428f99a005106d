// The three small formats of a launch: the property block that becomes the
// launch-properties file, the launch file "QuveltaLaunch" of a version
// folder, and the LSO (last successful options) file of a private JRE.
//
// The launch file and the LSO file are plain sequences of NUL-terminated
// fields without labels or lengths, read in order with READSTRING: text
// fields with limit 1024 (at most 1023 bytes), number fields with limit 40,
// converted like atol; a boolean is a number field that is true exactly when
// it is 1. A field the file no longer holds reads as "" (0, false), so
// reading never fails part-way.
//
// Nothing here keeps state but the locks on the launch-properties files this
// process made (see CreateLaunchPropertiesFile); every function may be
// called from any thread on values that thread owns. Returned strings and
// records belong to the caller.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// ---------------------------------------------------------------------------
// Property block
// ---------------------------------------------------------------------------

// A list of non-empty items, each followed by one NUL, with one more NUL
// after the last; the empty block is two NUL bytes. Items pair up as key
// ("qvstat_<name>" or "qvdyna_<name>") and value.
//
// The buffer reserves the capacity given and holds only the bytes in use.
// An append past that room grows it (the room at least doubles), so nothing
// is ever written outside it and no item is dropped or cut: a refused value
// would leave its key unpaired and shift every later pair of the
// launch-properties file.
// One owner; not for concurrent use.
class PropertyBlock {
 public:
  // The extractor's block, and the room LaunchApp adds to its working copy.
  static constexpr size_t kExtractorCapacity = 200000;
  static constexpr size_t kLaunchRoom = 200000;

  // An empty block with room for `capacity` bytes (at least 2) kept for it;
  // a block grows past its room when it must.
  explicit PropertyBlock(size_t capacity = kExtractorCapacity);

  // A copy of the items with room for Length() + 2 + room bytes.
  PropertyBlock CopyWithRoom(size_t room) const;

  // Bytes before the final two NULs (what BlockLength gives on Data()).
  size_t Length() const { return end_; }
  size_t Capacity() const { return bytes_.capacity(); }

  // Length() + 2 bytes, the last two NUL.
  const char* Data() const { return bytes_.data(); }

  // The first Length() bytes: the items separated by single NULs, which is
  // exactly the content of the launch-properties file.
  std::string_view Items() const { return std::string_view(bytes_.data(), end_); }

 private:
  friend void AppendItem(PropertyBlock& block, std::string_view text);
  friend void AppendToLastItem(PropertyBlock& block, std::string_view text);
  void WriteAt(size_t offset, std::string_view text);

  std::vector<char> bytes_;
  size_t end_ = 0;  // offset of the first of the two final NULs
};

// Adds `text` as a new last item. Text is taken up to its first NUL; an
// empty text leaves the block unchanged (an item cannot be empty).
void AppendItem(PropertyBlock& block, std::string_view text);

// Extends the last item by `text` (on an empty block, text becomes the first
// item). Text is taken up to its first NUL.
void AppendToLastItem(PropertyBlock& block, std::string_view text);

// Adds the pair "qvstat_<name>" / value, or "qvdyna_<name>" / value. A
// property whose value is empty is left out whole: an empty item cannot be
// stored, and its key alone would be paired with the next key by every
// reader of the launch-properties file.
void AddStaticProperty(PropertyBlock& block, std::string_view name, std::string_view value);
void AddDynamicProperty(PropertyBlock& block, std::string_view name, std::string_view value);

// ---------------------------------------------------------------------------
// Launch-properties file
// ---------------------------------------------------------------------------

struct FileCloser {
  void operator()(FILE* file) const;
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// Creates the launch-properties file for writing. Only a new file is made:
// an existing path (a symbolic link included) is refused, as is any other
// failure, with nullptr; the caller then tries a fresh name. The file gets
// mode 0644 less the umask.
//
// The new file is locked with a shared flock at once, and a descriptor of it
// stays open with that lock for the rest of the process (after the returned
// file is closed too), since the Java side may read it at any time while the
// process lives; RemoveUnusedLaunchProperties leaves such a file alone. The
// descriptor is not inherited by programs the process starts.
UniqueFile CreateLaunchPropertiesFile(const std::string& path);

// Writes the block's Length() bytes, nothing before or after, flushes and
// closes the file. 0 on success; -1 when a write, the flush or the close
// failed (the file may then be short).
int WriteLaunchProperties(UniqueFile file, const PropertyBlock& block);

// A launch-properties file is removed this many seconds after it was last
// written, at the earliest: a file younger than that may belong to a run
// that has made it and not yet locked it.
inline constexpr int kLaunchPropertiesGraceSeconds = 10;

// Removes the launch-properties files that no run uses any more from
// versionFolder: every regular file named "QVLaunchProperties-*" (not a
// link, not a folder; a folder given as a link is not looked into) that was
// last written kLaunchPropertiesGraceSeconds ago or earlier and whose
// exclusive flock can be had without waiting, i.e. that no living process
// holds as CreateLaunchPropertiesFile leaves it. Logs "[Extractor] Removed
// <n> unused launch properties files from <versionFolder>" and returns n
// (0 also when the folder cannot be read). Call it before this run's file is
// created; any thread.
int RemoveUnusedLaunchProperties(const std::string& versionFolder);

// A launch-properties file's content cut at NUL bytes and taken pairwise as
// key and value; a last key without a value gets "".
std::vector<std::pair<std::string, std::string>> ParseLaunchProperties(std::string_view content);

// ---------------------------------------------------------------------------
// Launch file and LSO file
// ---------------------------------------------------------------------------

inline constexpr char kLaunchFileName[] = "QuveltaLaunch";
inline constexpr int kTextFieldLimit = 1024;
inline constexpr int kNumberFieldLimit = 40;

// masterFolder/versionFolder/QuveltaLaunch.
std::string LaunchFilePath(std::string_view masterFolder, std::string_view versionFolder);

// masterFolder/QVApps/JRE-LastSuccessfulOptions-<jreFolderName>, with the
// JRE's version-folder name as PickFolder gives it.
std::string LsoFilePath(std::string_view masterFolder, std::string_view jreFolderName);

// The most entries a list of these files gives: a launch holds at most 1000
// JVM options and 1000 application arguments, and no class path needs more
// entries. Counted entries past the cap are read and dropped, so the
// fields after the list are still read from their places; a count far past
// what the file holds costs no more than reading the file.
inline constexpr long kMaxListEntries = 1000;

// The launch file's fields in file order. Fields of a later format version
// than the file's are std::nullopt (or empty lists with count 0): they are
// not read even when the file holds more bytes. A count is kept as read; its
// list holds that many entries, at most kMaxListEntries, fewer when the file
// ended first (a count of 0 or less gives none).
struct LaunchFile {
  long version = 0;           // LaunchFile VER
  std::string mainClass;      // Class, dotted form
  std::string classOnUpdate;  // read, not used
  std::string appName;        // name of the java copy for spawned launches
  std::string osIcns;         // read, not used
  bool urlRequired = false;   // read, not used
  long jvmMemOld = 0;         // -Xmx<n>m when above 0
  long jvmStackOld = 0;       // -Xms<n>m when above 0
  long classpathCount = 0;
  std::vector<std::string> classpath;  // relative to the version folder
  long extraArgsCount = 0;
  std::vector<std::string> extraArgs;                // after the properties path
  std::optional<std::string> jreCompatibilityClass;  // version 3 on
  std::optional<std::string> postInstallClass;       // version 4 on, not used
  std::optional<std::string> preUninstallClass;      // version 4 on, not used
  long appJvmOptionCount = 0;                        // version 5 on
  std::vector<std::string> appJvmOptions;            // version 5 on
  std::optional<bool> mustFork;                      // version 6 on, not used
};

// Reads a launch file from the current position of an open file (the file
// stays open). Over-long fields come back cut to 1023 (text) or 39 (number)
// bytes with the READSTRING warning on standard output; the rest of such a
// field is skipped, so the fields after it are read from their own places.
LaunchFile ReadLaunchFile(FILE* file);

// Opens, reads and closes the launch file; std::nullopt when it cannot be
// opened.
std::optional<LaunchFile> ReadLaunchFile(const std::string& path);

// LSO Count as read, and the JVM options that follow, in file order (as
// many as the count says up to kMaxListEntries, fewer when the file ended
// first).
struct LastSuccessfulOptions {
  long count = 0;
  std::vector<std::string> options;
};

// Reads an LSO file from an open file (which stays open).
LastSuccessfulOptions ReadLastSuccessfulOptions(FILE* file);

// Writers for the packaging side and for tests. The counts written are the
// sizes of the lists (classpathCount and the other counts are ignored);
// optional fields are written as "" when the version carries them. Refused,
// with a message in `error`: a text longer than 1023 bytes or holding a NUL,
// a list of more than kMaxListEntries entries, and a field set for a
// version that does not carry it (each would be lost).
std::optional<std::string> EncodeLaunchFile(const LaunchFile& launchFile, std::string& error);
std::optional<std::string> EncodeLastSuccessfulOptions(std::span<const std::string> options,
                                                       std::string& error);

// Encodes and writes the whole file (replacing it). 0 on success; 1 with
// `error` set when the content is refused or the file cannot be written.
int WriteLaunchFile(const std::string& path, const LaunchFile& launchFile, std::string& error);
int WriteLastSuccessfulOptions(const std::string& path, std::span<const std::string> options,
                               std::string& error);

}  // namespace qv
