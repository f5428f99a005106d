// The bundle's Info.plist: what macOS reads of the application (its
// program, names, versions, copyright, icon, document types and URL
// schemes), made from the wrap's options.
#pragma once

#include <filesystem>
#include <string>

#include "packager/bundle/wrap.h"

namespace qv::packager {

// "<program>.icns": the icon's file in Contents/Resources.
std::string IconFileName(const std::string& program);

// Writes Contents/Info.plist at `path`; false with `error` when it cannot.
bool WriteBundlePlist(const std::filesystem::path& path, const WrapOptions& options,
                      const std::string& program, std::string& error);

}  // namespace qv::packager
