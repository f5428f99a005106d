// The boot classes of a start with application class data: the JVM maps an
// archive only when each entry of its boot class path is a jar the archive
// was made with (a folder there, even one the archive holds nothing of,
// turns sharing off). A folder of classes that a start appends to the boot
// class path is therefore given to the JVM as a jar of the same files, made
// in the folder of the archives and kept as long as its bytes are the ones
// the folder gives.
//
// Used by the application's class data (runtime/app_class_data.h), on the
// thread that launches.
#pragma once

#include <optional>
#include <string>

namespace qv {

// The path of the jar in `folder` (the archives' folder, the user's own)
// that holds the regular files below `classesFolder` under their relative
// names, stored uncompressed in name order with fixed times, so that the
// same files always give the same bytes. Made or made again (written whole
// under a temporary name, then renamed) only when the jar there differs,
// so a jar an archive was made with stays untouched. Links and other
// non-regular files are left out, as a JVM reading the folder would not
// find classes through them either way. std::nullopt, with `why` set, when
// the folder cannot be read, holds more than a boot folder of classes
// plausibly does (65535 files, 64 MiB: the jar is made in memory), or the
// jar cannot be written.
std::optional<std::string> BootClassesJar(const std::string& folder,
                                          const std::string& classesFolder, std::string& why);

}  // namespace qv
