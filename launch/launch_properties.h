// The property block of a launch and the launch-properties file it
// becomes: the static and dynamic properties the Java side reads while the
// process lives.
//
// Nothing here keeps state but the locks on the launch-properties files this
// process made (see CreateLaunchPropertiesFile); every function may be
// called from any thread on values that thread owns. Returned blocks and
// files belong to the caller.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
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
// mode 0600: only its owner reads the arguments it holds.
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

}  // namespace qv
