// Bundles: folders with a Contents/ folder whose executable can be loaded
// into the process (the stand-in for CFBundle).
//
// A bundle's executable is named by CFBundleExecutable in
// Contents/Info.plist when that is present, else it is the single entry of
// Contents/MacOS. Loading is dlopen with RTLD_NOW | RTLD_GLOBAL, so the
// symbols it brings serve libraries loaded later; a loaded executable stays
// loaded for the life of the process. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

// File name suffix of shared libraries on this platform.
#if defined(__APPLE__)
inline constexpr std::string_view kSharedLibrarySuffix = ".dylib";
#else
inline constexpr std::string_view kSharedLibrarySuffix = ".so";
#endif

// The text of the <string> value of `key` in the top-level dictionary of the
// XML property list `plistPath`, entities decoded. std::nullopt when the
// file cannot be read, is not an XML property list, or has no such string.
std::optional<std::string> PlistString(const std::string& plistPath, std::string_view key);

// Whether `bundlePath` is a bundle: a folder holding a Contents folder.
bool IsBundle(const std::string& bundlePath);

// Full path of the bundle's executable, or std::nullopt when the bundle
// names none (no CFBundleExecutable and not exactly one Contents/MacOS entry).
std::optional<std::string> BundleExecutablePath(const std::string& bundlePath);

// Loads the bundle's executable. Returns true when it is loaded; false with
// `error` set (the loader's message) when the bundle has no executable or it
// does not load.
bool LoadBundleExecutable(const std::string& bundlePath, std::string& error);

}  // namespace qv::platform
