// The bundle's own uninstall: "<program> --quvelta-uninstall" removes what
// the bundle installed for the user who runs it, and, when root runs the
// bundle of an install for all users, for all users (install/uninstall.h
// says what goes and what stays).
#pragma once

#include <string>

namespace qv::wrapper {

inline constexpr char kUninstallSwitch[] = "--quvelta-uninstall";

// Reads the application's name from the tail of the program at
// `programPath` and uninstalls it, one line on standard output for each
// folder removed or kept and a last line that sums it up. Returns the
// program's status: 0 when nothing of the application is left, 1 when the
// tail cannot be read or something stayed. Runs on the main thread before
// anything else of the wrapper starts: no run log, no URL socket, no splash.
int RunUninstall(const std::string& programPath);

}  // namespace qv::wrapper
