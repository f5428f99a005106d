// The Contents/Info.plist of the bundles the packaging tool makes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv::packager {

struct PlistEntry;

// A value of a property list: a string, an array of values, or a
// dictionary of keys and values in the order they are written.
struct PlistValue {
  enum class Kind { kString, kArray, kDict };
  Kind kind = Kind::kString;
  std::string text;                                         // kString
  std::vector<PlistValue> items;                            // kArray
  std::vector<PlistEntry> entries;                          // kDict

  static PlistValue String(std::string text);
  static PlistValue Array(std::vector<PlistValue> items);
  static PlistValue Dict(std::vector<PlistEntry> entries);
};

// A key of a dictionary and its value (a struct of its own rather than a
// std::pair, which cannot hold the value's type while it is being defined).
struct PlistEntry {
  std::string first;
  PlistValue second;
};

// Writes an XML property list whose top dictionary is `dict` (a kDict),
// every text escaped. The texts must be UTF-8 without control characters
// other than tab and line feed (an XML reader refuses the others); the
// callers check what users give. false with `error` naming the file when
// it cannot be written.
bool WriteInfoPlist(const std::string& path, const PlistValue& dict, std::string& error);

// The same for a dictionary of string values only.
bool WriteInfoPlist(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& entries,
                    std::string& error);

}  // namespace qv::packager
