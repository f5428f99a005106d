// Running a Java main class inside this process through the JNI invocation
// interface of a private runtime.
//
// One JVM per process: JNILaunch is called at most once, on a thread other
// than the main thread (the main thread runs the event loop meanwhile).
// Everything goes to the run log; the log file is closed just before main
// is called, so later lines go to standard output only.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qv {

// At most this many JVM options reach the VM, the class path option
// included.
inline constexpr size_t kMaxJvmOptions = 100;
// The class path option's text is kept within this many bytes, its NUL
// included.
inline constexpr size_t kClassPathOptionLimit = 50000;
// Longest main class name, in characters.
inline constexpr size_t kMaxClassNameLength = 1007;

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

// "-Djava.class.path=" and the entries joined with ":"; "" for no entries.
std::string BuildClassPathOption(const std::vector<std::string>& entries);

// Creates a JVM from the runtime at `jrePath` with the class path option
// (when there are entries) and `jvmOptions`, calls the static
// main(String[]) of `className` (dotted or slashed) with `appArgs`, and
// destroys the JVM once main has returned and the JVM's other non-daemon
// threads have ended. Returns 0 then, also when main threw (the exception
// is described on standard error). Returns 1, clearing any pending Java
// exception, when: no library loads; the library has no JNI_CreateJavaVM;
// the options do not fit kMaxJvmOptions, the class path option exceeds its
// limit or the class name its length; the JVM is not created; the class or
// its static main(String[]) is not found. After a JVM was created it stays
// created on these failures.
int JNILaunch(const std::string& className, const std::string& jrePath,
              const std::vector<std::string>& jvmOptions, const std::vector<std::string>& classPath,
              const std::vector<std::string>& appArgs);

}  // namespace qv
