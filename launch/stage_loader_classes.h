// The class files of the first stage's class loader (java/quvelta/launch/
// StageLoader.java), compiled for Java 8 at build time. Private to launch/.
#pragma once

#include <cstdint>
#include <span>

namespace qv {

// quvelta/launch/StageLoader: a URLClassLoader(URL[], ClassLoader) whose
// classes' permissions are worked out when first asked for.
std::span<const uint8_t> StageLoaderClass();
// quvelta/launch/StagePermissions: the collection that works them out.
std::span<const uint8_t> StagePermissionsClass();

}  // namespace qv
