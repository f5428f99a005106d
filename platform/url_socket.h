// URL-open requests: the stand-in for the platform's get-URL events.
//
// A running program listens on a Unix-domain socket of its own; each line
// a peer writes to it is one URL. The socket lives in a folder that only
// the user can enter:
//   /run/user/<uid>/quvelta-url   when /run/user/<uid> is the user's own
//                                 private folder (the login's runtime dir),
//   <home>/.quvelta-url           otherwise, with the home folder from the
//                                 user database.
// The folder is created with mode 0700 and refused when it is anything but
// a real folder owned by the user with no rights for group or others. The
// socket in it is named after the program's real path (see UrlSocketName),
// has mode 0600, and accepts only peers whose effective user id is the
// process's own (SO_PEERCRED). A line longer than kMaxUrlLine ends the
// connection; the URLs received before it on that connection stand.
// Any folder path works, however long: when the socket's path does not fit
// a socket address, listener and sender both reach it through a descriptor
// of the folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// Longest URL accepted, in bytes without the newline.
inline constexpr size_t kMaxUrlLine = 65536;

// The socket folder of the current user (not created); empty when the
// user database names no home folder.
std::string UrlSocketFolder();

// The file name of the socket for the program at `programPath`: its base
// name (at most 40 bytes of it) and a 64-bit FNV-1a hash of the resolved
// path, "<name>-<16 hex digits>.sock". Two copies of a program at different
// places thus have different sockets. A path that does not resolve is
// hashed as given.
std::string UrlSocketName(const std::string& programPath);

// The path of the running program (/proc/self/exe resolved).
std::string CurrentProgramPath();

// Checks `folder` as described above, creating it (0700) when it is
// missing. Returns an empty string when it is fit, else why it is not.
std::string PrepareUrlSocketFolder(const std::string& folder);

// Same checks for a sender, without creating anything.
std::string CheckUrlSocketFolder(const std::string& folder);

// Listens at `folder`/`name` and calls `onUrl` on the main thread with each
// URL received from an accepted peer. Call on the main thread; the run loop
// serves the socket. A stale socket left by an ended run is replaced; one
// that a running program still answers on is left to it. Returns 0 when
// listening, -1 (after a system-log line saying why) otherwise. One
// listener per process; a second call returns -1.
int ListenForUrls(const std::string& folder, const std::string& name,
                  std::function<void(const std::string&)> onUrl);

// Stops listening and removes the socket file (tests; the programs never
// stop, and their socket file is removed when the process exits). Call on
// the main thread.
void StopListeningForUrls();

// The listener's reading of a connection's bytes: takes every complete
// line off the front of `pending` and gives the non-empty ones as URLs, in
// order, leaving an unended last line in `pending`. `tooLong` is set when a
// line, ended or not, is longer than kMaxUrlLine: the URLs before it stand,
// nothing after it is taken, and the connection is to be ended.
struct UrlLines {
  std::vector<std::string> urls;
  bool tooLong = false;
};
UrlLines TakeUrlLines(std::string& pending);

// Sender side: delivers `url` as one line to the socket at `folder`/`name`
// after checking the folder. Returns an empty string on success, else what
// went wrong. A URL holding a newline or longer than kMaxUrlLine is refused.
std::string SendUrl(const std::string& folder, const std::string& name, std::string_view url);

}  // namespace qv::platform
