// Running a Java main class inside this process through the JNI invocation
// interface of a private runtime.
//
// One JVM per process: JNILaunch is called at most once, on a thread other
// than the main thread (the main thread runs the event loop meanwhile).
// Everything goes to the run log; the log file is closed just before main
// is called, so later lines go to standard output only.
#pragma once

#include <functional>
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

// "-Djava.class.path=" and the entries joined with ":"; "" for no entries.
std::string BuildClassPathOption(const std::vector<std::string>& entries);

// The system property through which a first stage names the version folder
// whose application is to run next, and the one through which a first stage
// started by `java` is told the file to write that folder's path into.
inline constexpr char kHandOverProperty[] = "quvelta.handover.app_dir";
inline constexpr char kHandOverFileProperty[] = "quvelta.handover_file";

// A main run before the application's, in a class loader of its own: a
// URLClassLoader over `classPath` whose parent is the platform class
// loader, so that it sees none of the application's classes and the
// application none of its own. The loader is a URLClassLoader subclass
// defined in the bootstrap loader that works out its classes' permissions
// when they are first asked for (they are the same), so a start without a
// security manager does not read the runtime's security configuration. It
// may name the version folder to run next in the system property
// kHandOverProperty and return.
struct FirstStage {
  std::string className;
  std::vector<std::string> classPath;
  std::vector<std::string> args;
  // The version folder whose application the JVM was made for.
  std::string preparedAppDir;
  // Called with the folder once the first stage has named one, before
  // anything of it runs.
  std::function<void(const std::string& folder)> handedOver;
  // A class file to define in the system class loader before the
  // application's main class is looked for (the component's updates API),
  // or empty. A class the loader cannot take is logged and left out.
  std::string apiClassFile;
};

// What became of a launch.
struct JNIOutcome {
  // False: nothing was run (no library, no JVM, no class or no main); the
  // caller may start the class in a child process instead.
  bool ran = false;
  // When ran: what `java` would exit with: 0 after main returned, 1 after
  // an uncaught exception (described by the thread's uncaught-exception
  // handler, as java does). System.exit ends the process by itself.
  int status = 1;
  // When ran and the first stage named a version folder other than the
  // prepared one: that folder. The JVM has been destroyed; the application
  // of that folder is for a child process to start.
  std::string handOverElsewhere;
};

// Creates a JVM from the runtime at `jrePath` with the class path option
// (when there are entries) and `jvmOptions`. When `first` is given, runs its
// main first (see FirstStage): an exception ends the launch with status 1,
// no folder named ends it once the JVM's non-daemon threads have ended
// (the first stage ran everything), the prepared folder goes on. Then calls
// the static main(String[]) of `className` (dotted or slashed), loaded by
// the system class loader, with `appArgs` on this thread, so that only the
// application's frames are on the stack, and destroys the JVM once main has
// returned and the JVM's other non-daemon threads have ended.
// Not run, clearing any pending Java exception, when: no library loads; the
// library has no JNI_CreateJavaVM; the options do not fit kMaxJvmOptions,
// the class path option exceeds its limit or the class name its length; the
// JVM is not created; the first stage's or the application's class or its
// static main(String[]) is not found. After a JVM was created it stays
// created on these failures.
// `shownClassPath`, when given, is what the application reads as
// java.class.path once the JVM is made: the real paths of a class path the
// JVM was given through a view of them (runtime/app_class_data.h).
// `endHooks`, when given, are the JVM's own exit and abort hooks: the JVM
// calls `exit` with the status when System.exit ends the process (which
// then ends as it would without the hook), and `abort` when it aborts (a
// crash).
struct JvmEndHooks {
  void (*exit)(int status) = nullptr;
  void (*abort)() = nullptr;
};
JNIOutcome JNILaunchStages(const std::string& className, const std::string& jrePath,
                           const std::vector<std::string>& jvmOptions,
                           const std::vector<std::string>& classPath,
                           const std::vector<std::string>& appArgs, const FirstStage* first,
                           const std::vector<std::string>* shownClassPath = nullptr,
                           const JvmEndHooks* endHooks = nullptr);

// JNILaunchStages without a first stage, as a status: 0 after main
// returned, 1 when nothing ran or main threw.
int JNILaunch(const std::string& className, const std::string& jrePath,
              const std::vector<std::string>& jvmOptions, const std::vector<std::string>& classPath,
              const std::vector<std::string>& appArgs);

}  // namespace qv
