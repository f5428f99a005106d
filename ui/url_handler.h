// URL-open requests: the program remembers the most recent URL it was asked
// to open, to hand it to the application when it launches it.
//
// Requests arrive on the main thread from the URL socket of
// platform/url_socket.h; the launch step asks for the latest on its own
// thread. System-log lines: "[Wrapper] Registering shared apple event
// manager handler", "[Quvelta] [URL] Request received to open URL ...",
// "[Quvelta] [URL] Converted URL to '...'", "[Quvelta] [URL] Latest request
// is ..." (or "NULL"), each URL as UrlForLog gives it.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace qv {

class URLHandler {
 public:
  URLHandler() = default;

  // A copy of the latest URL, or none. Any thread.
  std::optional<std::string> getRequestedURL() const;

  // The event callback (handleURLEvent:withReplyEvent:): stores `url`, the
  // event's direct object, in place of the previous one. Nothing is
  // replied. Main thread.
  void handleURLEvent(const std::string& url);

 private:
  mutable std::mutex lock_;                  // guards requestedURL_
  std::optional<std::string> requestedURL_;  // UTF-8 bytes as received
};

// Creates the process-wide handler (never released) and starts listening
// for URL-open requests on the program's socket in the user's socket
// folder. Call once on the main thread before the worker starts. A socket
// that cannot be set up is logged and leaves the handler without requests.
void RegisterURLHandler();
// The same with the socket in `socketFolder` (tests).
void RegisterURLHandler(const std::string& socketFolder);

// The latest URL received, as a new copy, or none (also before
// RegisterURLHandler). Any thread.
std::optional<std::string> LatestURLRequest();

// `url` as the logs show it. A URL's query and fragment carry what an
// application is sent (an OAuth callback's code, a token), and its user
// information a password: logs are kept after the run and read by whoever
// helps with a problem, so these parts are named, never written. The
// scheme, host and path stay, which is what tells one request from another.
std::string UrlForLog(const std::string& url);

}  // namespace qv
