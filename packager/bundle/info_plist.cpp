/*
 * Builds an XML property list from a tree of PlistValue nodes and writes it to a file. WriteValue
 * walks the tree depth first and appends to one string, so the whole text exists before the path
 * is opened. The overload for string pairs wraps them in a dictionary and hands that to the
 * general one.
 */
#include "packager/bundle/info_plist.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace qv::packager {

namespace {

// Goes over the source text once, so the '&' of an entity it adds is not escaped again: a<b&c
// becomes a&lt;b&amp;c. Bytes of multi-byte UTF-8 characters match no case and pass unchanged.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Calls itself one tab deeper for each nested value. A key and its value stand at the same depth,
// and an empty array or dictionary still gets both tags.
void WriteValue(std::string& out, const PlistValue& value, const std::string& indent) {
  switch (value.kind) {
    case PlistValue::Kind::kString:
      out += indent + "<string>" + XmlEscape(value.text) + "</string>\n";
      break;
    case PlistValue::Kind::kArray:
      out += indent + "<array>\n";
      for (const PlistValue& item : value.items) WriteValue(out, item, indent + "\t");
      out += indent + "</array>\n";
      break;
    case PlistValue::Kind::kDict:
      out += indent + "<dict>\n";
      for (const auto& [key, item] : value.entries) {
        out += indent + "\t<key>" + XmlEscape(key) + "</key>\n";
        WriteValue(out, item, indent + "\t");
      }
      out += indent + "</dict>\n";
      break;
  }
}

}  // namespace

// The kind is left at its default, kString.
PlistValue PlistValue::String(std::string text) {
  PlistValue v;
  v.text = std::move(text);
  return v;
}

PlistValue PlistValue::Array(std::vector<PlistValue> items) {
  PlistValue v;
  v.kind = Kind::kArray;
  v.items = std::move(items);
  return v;
}

PlistValue PlistValue::Dict(std::vector<PlistEntry> entries) {
  PlistValue v;
  v.kind = Kind::kDict;
  v.entries = std::move(entries);
  return v;
}

bool WriteInfoPlist(const std::string& path, const PlistValue& dict, std::string& error) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  WriteValue(text, dict, "");
  text += "</plist>\n";
  std::ofstream plist(path, std::ios::binary);
  plist << text;
  // Closing flushes the buffer, so a write that fails late still shows in the stream state tested
  // next, as does a failed open.
  plist.close();
  if (!plist) {
    error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  return true;
}

bool WriteInfoPlist(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& entries,
                    std::string& error) {
  std::vector<PlistEntry> values;
  for (const auto& [key, value] : entries) values.push_back({key, PlistValue::String(value)});
  return WriteInfoPlist(path, PlistValue::Dict(std::move(values)), error);
}

}  // namespace qv::packager
