/*
 * Looks up libcurl's functions by name at run time and hands out one shared table of them. The
 * first Curl() call runs Load(), which opens the library, fills the table through Bind() and then
 * initialises libcurl. A failure at any of these steps is logged and leaves the result null for
 * the rest of the process, since Load() is not run again.
 */
#include "net/curl_api.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/system_log.h"

namespace qv {

namespace {

// The shared library's run-time name; its major version is libcurl's ABI.
constexpr const char* kCurlLibrary = "libcurl.so.4";

template <typename Fn>
bool Bind(void* library, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(dlsym(library, name));
  if (!slot) platform::SystemLogF("HTTP client: %s is missing from %s\n", name, kCurlLibrary);
  return slot != nullptr;
}

const CurlApi* Load() {
  // RTLD_NOW makes unresolved functions fail here rather than in the middle of a download.
  void* library = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    platform::SystemLogF("HTTP client: cannot load %s: %s\n", kCurlLibrary, dlerror());
    return nullptr;
  }
  static CurlApi api;
  // A single & evaluates every Bind, where && would stop at the first failure, so all missing
  // names are logged together.
  bool ok =
      Bind(library, "curl_global_init", api.global_init) & Bind(library, "curl_url", api.url) &
      Bind(library, "curl_url_set", api.url_set) & Bind(library, "curl_url_get", api.url_get) &
      Bind(library, "curl_url_strerror", api.url_strerror) &
      Bind(library, "curl_url_cleanup", api.url_cleanup) & Bind(library, "curl_free", api.free) &
      Bind(library, "curl_slist_append", api.slist_append) &
      Bind(library, "curl_slist_free_all", api.slist_free_all) &
      Bind(library, "curl_easy_init", api.easy_init) &
      Bind(library, "curl_easy_setopt", api.easy_setopt) &
      Bind(library, "curl_easy_getinfo", api.easy_getinfo) &
      Bind(library, "curl_easy_strerror", api.easy_strerror) &
      Bind(library, "curl_easy_cleanup", api.easy_cleanup) &
      Bind(library, "curl_multi_init", api.multi_init) &
      Bind(library, "curl_multi_add_handle", api.multi_add_handle) &
      Bind(library, "curl_multi_remove_handle", api.multi_remove_handle) &
      Bind(library, "curl_multi_cleanup", api.multi_cleanup) &
      Bind(library, "curl_multi_info_read", api.multi_info_read) &
      Bind(library, "curl_multi_perform", api.multi_perform) &
      Bind(library, "curl_multi_poll", api.multi_poll) &
      Bind(library, "curl_multi_strerror", api.multi_strerror);
  if (!ok) return nullptr;  // the library stays loaded; nothing calls into it
  // Called through the table, so it has to follow the check that every slot is filled.
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    platform::SystemLog("HTTP client: initialisation failed\n");
    return nullptr;
  }
  return &api;
}

}  // namespace

const CurlApi* Curl() {
  static std::once_flag once;
  static const CurlApi* api = nullptr;
  // Threads that arrive during the first call wait here until Load() has finished, so none reads
  // the pointer before it is set.
  std::call_once(once, [] { api = Load(); });
  return api;
}

}  // namespace qv
