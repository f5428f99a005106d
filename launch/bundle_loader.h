// Loading a runtime's bundle (the ".plugin" shell beside a prepared JRE
// folder) into the process before its JVM is created.
#pragma once

#include <string>

namespace qv {

// Loads the executable of the bundle at `bundlePath` (the runtime's launcher
// library); it stays loaded for the life of the process. No result: the
// outcome is only logged ("[BundleLoader] ..."), and the caller goes on to
// JNILaunch either way. Any thread.
void BundleLoader(const std::string& bundlePath);

}  // namespace qv
