#include "ui/url_handler.h"

#include <atomic>
#include <new>

#include "platform/system_log.h"
#include "platform/url_socket.h"

namespace qv {

namespace {

// Set once on the main thread before the worker starts, read by the worker;
// the handler is never released because the worker may ask for the latest
// request while the process ends.
std::atomic<URLHandler*> gHandler{nullptr};

}  // namespace

std::optional<std::string> URLHandler::getRequestedURL() const {
  std::lock_guard lock(lock_);
  return requestedURL_;
}

void URLHandler::handleURLEvent(const std::string& url) {
  platform::SystemLogF("[Quvelta] [URL] Request received to open URL %s\n", UrlForLog(url).c_str());
  std::string stored;
  {
    std::lock_guard lock(lock_);
    requestedURL_ = url;
    stored = *requestedURL_;
  }
  platform::SystemLogF("[Quvelta] [URL] Converted URL to '%s'\n", UrlForLog(stored).c_str());
}

void RegisterURLHandler() {
  RegisterURLHandler(platform::UrlSocketFolder());
}

void RegisterURLHandler(const std::string& socketFolder) {
  URLHandler* handler = gHandler.load();
  if (!handler) {
    alignas(URLHandler) static unsigned char storage[sizeof(URLHandler)];
    handler = ::new (storage) URLHandler;
    gHandler.store(handler);
  }
  platform::SystemLog("[Wrapper] Registering shared apple event manager handler\n");
  platform::ListenForUrls(socketFolder, platform::UrlSocketName(platform::CurrentProgramPath()),
                          [handler](const std::string& url) { handler->handleURLEvent(url); });
}

std::optional<std::string> LatestURLRequest() {
  URLHandler* handler = gHandler.load();
  std::optional<std::string> url;
  if (handler) url = handler->getRequestedURL();
  if (url)
    platform::SystemLogF("[Quvelta] [URL] Latest request is '%s'\n", UrlForLog(*url).c_str());
  else
    platform::SystemLog("[Quvelta] [URL] Latest request is NULL\n");
  return url;
}

std::string UrlForLog(const std::string& url) {
  std::string shown = url;
  // The fragment first: a '?' after the '#' belongs to the fragment.
  if (size_t hash = shown.find('#'); hash != std::string::npos) {
    shown.replace(hash, std::string::npos, "#<fragment not logged>");
  }
  if (size_t query = shown.find('?'); query != std::string::npos) {
    size_t end = shown.find('#', query);
    shown.replace(query, end == std::string::npos ? std::string::npos : end - query,
                  "?<query not logged>");
  }
  // User information stands between "//" and the first '@' before the
  // path begins.
  if (size_t slashes = shown.find("//"); slashes != std::string::npos) {
    size_t authority = slashes + 2;
    size_t pathStart = shown.find_first_of("/?#", authority);
    size_t at = shown.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
    if (at != std::string::npos && at >= authority &&
        (pathStart == std::string::npos || at < pathStart)) {
      shown.replace(authority, at - authority, "<user info not logged>");
    }
  }
  return shown;
}

}  // namespace qv
