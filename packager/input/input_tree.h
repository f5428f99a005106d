// The application's input folder as it goes into the bundle. The folder is
// copied whole as the application's version folder, with one change:
// symbolic links that lead out of it (Debian's /usr/share/<app> folders
// link to /usr/share/java and elsewhere) would dangle on the user's machine,
// so what they point to is copied in their place (a folder with everything
// in it). Links that stay inside remain links, made relative so that they
// hold wherever the folder is installed. Links that point nowhere, and
// entries that are neither files nor folders, are left out.
//
// Everything runs on the calling thread; nothing is logged.
#pragma once

#include <string>
#include <vector>

namespace qv::packager {

// The regular files the copy will hold below `inputFolder`, by path
// relative to it ('/'-separated, in byte order): files, and what links
// out of the folder point to. Files reached only through links inside the
// folder are left out, since the file itself is listed under its own name.
// `notes` gets a line for each entry left out.
std::vector<std::string> InputFiles(const std::string& inputFolder,
                                    std::vector<std::string>* notes = nullptr);

// Copies `inputFolder` to `out` (created) as described above; false with
// `error` when something cannot be read or written.
bool CopyInputTree(const std::string& inputFolder, const std::string& out, std::string& error);

}  // namespace qv::packager
