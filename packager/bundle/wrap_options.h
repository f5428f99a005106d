// What "packager wrap" checks before any slow work (jlink, compression):
// every option that can be checked on its own, and the path the bundle is
// written to, each refused with the fix in the message. Shared by the wrap
// (wrap.cpp), which checks first and replaces only an earlier bundle.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "packager/bundle/wrap.h"

namespace qv::packager {

// The longest version a version file may hold.
inline constexpr size_t kMaxVersionFileText = 50;

// The component's files that travel in entries of their own.
inline constexpr const char* kLzmaTool = layout::kLzmaToolName;
inline constexpr char kNativeSplash[] = "nativesplash.png";
inline constexpr char kLaunchFile[] = "QuveltaLaunch";

// One or more ASCII digits and nothing else.
bool IsDecimal(const std::string& text);

// False, with the refusal in `error`, when an option of `o` cannot be used
// or the bundle cannot be written where it is asked for (CheckBundlePath).
bool CheckWrapOptions(const WrapOptions& o, std::string& error);

// An earlier bundle, or an empty folder: what a wrap may replace.
bool IsBundleFolder(const std::filesystem::path& path);
// Why anything else at the bundle's path is left alone.
std::string NotABundleError(const std::filesystem::path& path);

}  // namespace qv::packager
