// The application object's services besides its run loop (run_loop.h):
// the main bundle's name, the process name, nib loading and the titles of
// the application menu.
//
// On this platform there is no menu bar and no nib: LoadNib loads nothing
// and the application menu has no items, which is the system's own fallback
// when the standard menu cannot be had. Main thread only, except
// MainBundleName and ProcessName, which may be called from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qv::platform {

// The value of CFBundleName in X.app/Contents/Info.plist when `programPath`
// is X.app/Contents/MacOS/<program>; std::nullopt otherwise or when the
// property list holds no such string.
std::optional<std::string> BundleNameForProgram(const std::string& programPath);

// The running program's own file as the system knows it (a resolved path),
// whatever name it was started by; "" when the system cannot tell.
std::string MainExecutablePath();

// The length of the program image that the open file `fd` starts with (on
// this platform an ELF file: its headers and every section and segment they
// name), so that a reader looking for what was appended to a program may
// start after it; 0 when the file does not start with a whole image of this
// platform's form, so that the reader then starts at the beginning. Reads
// with pread: the file's offset stays. Any thread.
off_t ProgramImageSize(int fd);

// BundleNameForProgram of the running program (MainExecutablePath).
std::optional<std::string> MainBundleName();

// The process name: the running program's file name.
std::string ProcessName();

// Loads the nib `nibName` of type `type` from the bundle at `bundlePath`
// with the application object as its owner. false when the bundle or the
// nib does not exist.
bool LoadNib(const std::string& bundlePath, const std::string& nibName, const std::string& type);

// The items of the application menu (the submenu of the main menu's first
// item): their count, and each one's title by index.
int ApplicationMenuItemCount();
std::string ApplicationMenuItemTitle(int index);
void SetApplicationMenuItemTitle(int index, const std::string& title);

// Brings the application to the front, ignoring other applications.
void ActivateIgnoringOtherApps();

}  // namespace qv::platform
