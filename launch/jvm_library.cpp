#include "launch/jvm_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <initializer_list>
#include <string_view>
#include <thread>

#include "common/helpers.h"
#include "common/threads.h"
#include "platform/bundle.h"

namespace qv {

void LibraryCloser::operator()(void* handle) const {
  if (handle) dlclose(handle);
}

LibraryHandle LoadJVMLibrary(const std::string& jrePath) {
  const std::string jli = "libjli" + std::string(platform::kSharedLibrarySuffix);
  const std::string jvm = "libjvm" + std::string(platform::kSharedLibrarySuffix);
  const std::initializer_list<std::string_view> places[] = {
      {"lib", "jli", jli},
      {"Contents", "Home", "lib", "jli", jli},
      {"Contents", "Home", "jre", "lib", "jli", jli},
      {"lib", "server", jvm},
      {"Contents", "Home", "lib", "server", jvm},
      {"Contents", "Home", "jre", "lib", "server", jvm},
  };
  for (const auto& components : places) {
    std::string path = PathJoin(jrePath, components);
    if (void* handle = dlopen(path.c_str(), RTLD_LAZY)) return LibraryHandle(handle);
  }
  return LibraryHandle();
}

namespace {

// The library PreloadJVMLibrary loads. Written by its thread; the launching
// thread reads it only after joining that thread (TakePreloadedJVMLibrary), so the
// join is its lock.
struct Preload {
  std::string jrePath;
  LibraryHandle library;
  std::thread thread;
  pid_t process = 0;  // that started the thread: a forked child has no such thread
};

Preload& ThePreload() {
  static Preload* preload = new Preload;  // never destroyed: exit may run while it loads
  return *preload;
}

}  // namespace

LibraryHandle TakePreloadedJVMLibrary(const std::string& jrePath) {
  Preload& p = ThePreload();
  if (p.process != getpid()) return LibraryHandle();
  if (p.thread.joinable()) p.thread.join();
  LibraryHandle library = std::move(p.library);
  if (p.jrePath != jrePath) library.reset();
  return library;
}

void PreloadJVMLibrary(const std::string& jrePath) {
  Preload& p = ThePreload();
  if (p.thread.joinable() || !p.jrePath.empty()) return;
  p.jrePath = jrePath;
  p.process = getpid();
  // Without a thread the launch loads the library itself, as it always did.
  if (!TryStartThread(p.thread, [&p] { p.library = LoadJVMLibrary(p.jrePath); })) {
    p.jrePath.clear();
  }
}

}  // namespace qv
