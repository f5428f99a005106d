// The application menu named after the application. Main thread.
#pragma once

#include <string>

namespace qv {

// `title` used as a format with `displayName` as its one argument: the
// first "%@" becomes the name and "%%" a "%"; anything else stays as it is.
std::string FormatMenuTitle(const std::string& title, const std::string& displayName);

// Loads the standard application menu from the system's Java framework and
// puts the display name (the main bundle's CFBundleName, else the process
// name) into its item titles. Without that framework, as here, nothing is
// loaded and the titles are left alone.
void LoadDefaultMenu();

}  // namespace qv
