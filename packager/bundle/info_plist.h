// The Contents/Info.plist of the bundles the packaging tool makes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv::packager {

// Writes an XML property list whose dictionary holds `entries` as string
// values, in order, with their text escaped. false with `error` set when
// the file cannot be written.
bool WriteInfoPlist(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& entries,
                    std::string& error);

}  // namespace qv::packager
