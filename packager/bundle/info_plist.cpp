#include "packager/bundle/info_plist.h"

#include <fstream>

namespace qv::packager {

namespace {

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

}  // namespace

bool WriteInfoPlist(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& entries,
                    std::string& error) {
  std::ofstream plist(path);
  plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : entries) {
    plist << "\t<key>" << XmlEscape(key) << "</key>\n\t<string>" << XmlEscape(value)
          << "</string>\n";
  }
  plist << "</dict>\n</plist>\n";
  plist.close();
  if (!plist) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace qv::packager
