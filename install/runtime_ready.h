// Readying a runtime while it is still in its temporary folder, the same
// way for every install: the wrapper's runtime from the tail, a download,
// and the updater's. Once the folder has its final name nothing of the
// runtime changes, so a run stopped at any moment leaves either the old
// runtime or the new one with everything below done.
//
// Failures are only logged: a runtime without its class-data archive still
// runs, only slower to start. Runs on the installing thread, except where
// a function says otherwise.
#pragma once

#include <string>

namespace qv::install {

// Where the runtime's own files lie in a temporary folder: the bundle's
// Contents/Home (or its jre, in a JDK bundle), else the folder itself (a
// runtime home copied without the bundle layout).
std::string StagedJavaHome(const std::string& folder);

// Regenerates the class-data sharing archive of the runtime in `folder`
// unless its JVM accepts the one the runtime brought, flushing the
// runtime's files to disk meanwhile. May run on a thread of its own beside
// the rest of an install.
void RegenerateClassData(const std::string& folder);

// The runtime in `folder` made runnable: its programs' modes, then its
// class-data archive. With `logPrefix` ("[Extractor]", "[JREDownload]")
// the step is logged as "<prefix> Regenerating jsa...".
void ReadyRuntime(const std::string& folder, const char* logPrefix);

// What a runtime takes from its install before its final name: the
// certificate store `caCertsOverride` (when that file exists) and a bin/
// writable by its owner only (whoever may change bin may swap java). With
// `say`, each step is logged as the wrapper's install logs it. False when
// bin's mode could not be set (logged as an error).
bool SealRuntime(const std::string& folder, const std::string& caCertsOverride, bool say);

}  // namespace qv::install
