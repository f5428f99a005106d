// The runtime's launcher or JVM library, loaded into this process for an
// in-process launch (jni_launch.h), and loaded ahead of the launch on a
// thread of its own.
#pragma once

#include <memory>
#include <string>

namespace qv {

struct LibraryCloser {
  void operator()(void* handle) const;
};
// A dlopen handle; closed when the owner lets go of it.
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

// The runtime's launcher or JVM library, looked for below `jrePath` in this
// order (with the platform's library suffix): lib/jli/libjli,
// Contents/Home/lib/jli/libjli, Contents/Home/jre/lib/jli/libjli,
// lib/server/libjvm, Contents/Home/lib/server/libjvm,
// Contents/Home/jre/lib/server/libjvm. The first that loads (RTLD_LAZY) is
// returned; none: a null handle. Logs nothing.
LibraryHandle LoadJVMLibrary(const std::string& jrePath);

// Starts LoadJVMLibrary(jrePath) on a thread of its own, so that loading
// the library (most of a millisecond) overlaps what the caller does before
// it launches; the handle is kept until the launch takes it
// (TakePreloadedJVMLibrary). Logs nothing. A later call, or a launch from another
// runtime, does not use it. Called from the thread that launches.
void PreloadJVMLibrary(const std::string& jrePath);

// The handle PreloadJVMLibrary loaded for `jrePath`, once its thread has
// ended (waits for it); a null handle when nothing was preloaded in this
// process, or another runtime's library was (that one is let go). Called
// from the thread that launches.
LibraryHandle TakePreloadedJVMLibrary(const std::string& jrePath);

}  // namespace qv
