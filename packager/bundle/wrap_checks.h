// The checks that keep the packaging tool from making a wrapper that cannot
// work on the user's machine: names the folder naming can hold, the install
// types, bundle identifiers, and a runtime the wrapper can install.
// Everything runs on the calling thread; nothing is logged.
#pragma once

#include <optional>
#include <string>

#include "archive/unarchiver.h"
#include "common/status.h"
#include "integrity/signature.h"

namespace qv::packager {

class Progress;

// The runtime's name when none is given: the name the launcher looks for,
// so that a wrapper, its update server and its launcher agree.
inline constexpr char kDefaultJreName[] = "Mac64JRE";

// The install types a wrapper and a launcher know, with what each means.
// "perm_user": for the current user, in ~/Library/Application Support;
// "perm_all": for all users, in /Library/Application Support; "temp": a
// temporary install in the current user's folder.
bool IsInstallType(const std::string& type);
// The message for an install type that is none of these.
std::string InstallTypeError(const std::string& type);

// Why `name` cannot name a component's version folders ("Quvelta-NAME-N-
// complete": no "-", no "/", not empty), with what to do; none when it can.
// `what` says whose name it is ("the application name").
std::optional<std::string> FolderNameError(const std::string& name, const std::string& what,
                                           const std::string& option);

// A valid reverse-DNS bundle identifier made from the application name:
// "com.quvelta." and the name with every run of characters other than
// letters and digits turned into one "-".
std::string DefaultBundleId(const std::string& appName);
// Whether `id` is a reverse-DNS identifier: two or more dot-separated
// parts of letters, digits and "-".
bool IsBundleId(const std::string& id);

// Why `text` cannot be the version people read (CFBundleShortVersionString,
// given with `option`): one to three whole numbers of at most 9 digits
// separated by '.' ("2", "2.1", "1.2.3"), the form macOS takes there; none
// when it can. The ordered --app-version stays what names folders and
// drives updates.
std::optional<std::string> DisplayVersionError(const std::string& text, const char* option);

// Why `text` given with `option` cannot be a line of a property list (the
// copyright, NSHumanReadableCopyright, or a document type's description):
// empty, over 1000 bytes, a control character or not UTF-8; none when it can.
std::optional<std::string> PlistTextError(const std::string& text, const char* option);

// A kind of document the application opens (an entry of
// CFBundleDocumentTypes), from --file-association EXT:MIME:ROLE:DESCRIPTION.
struct DocumentType {
  std::string extension;    // without the leading '.'
  std::string mimeType;     // type/subtype
  std::string role;         // Editor, Viewer, Shell or None (CFBundleTypeRole)
  std::string description;  // CFBundleTypeName, what the user sees
};

// Reads `value` as EXT:MIME:ROLE:DESCRIPTION (the description is the rest,
// so it may hold ':'). EXT is letters, digits, '-' and '_' (a leading '.'
// is dropped), MIME a type and subtype of RFC 6838 characters, ROLE one of
// the four. false with `error` saying what to write otherwise.
bool ParseFileAssociation(const std::string& value, DocumentType& type, std::string& error);

// Why `scheme` cannot be a URL scheme the bundle claims (CFBundleURLTypes):
// RFC 3986's letter followed by letters, digits, '+', '-' and '.', at most
// 64 bytes; none when it can.
std::optional<std::string> UrlSchemeError(const std::string& scheme);

// Extracts and verifies the archive file at `path` into `dir` with the
// wrapper's own pipelines, as the wrapper does with a nested archive, with
// `options` (absent: the process-wide settings). True when it was extracted
// whole and verified; otherwise `why` (when given) says what failed: the
// unarchiver's Status (endsTheRun()) for a check that failed, kIncomplete
// for a file that cannot be opened or does not decode. What was extracted
// is the caller's to remove.
bool ExtractArchiveFile(const std::string& path, const std::string& dir, Status* why = nullptr,
                        const ExtractOptions* options = nullptr);

// A runtime folder must be a runtime bundle (Contents/Home/bin/java); a
// runtime archive must extract and pass its check with the public half of
// `signingKey` (none: unsigned), or every install would fail at it. The
// check runs the wrapper's own extraction into a scratch folder below
// `scratchRoot` (empty: TMPDIR or /tmp), its log lines into a file there
// rather than the command's output. false with `error` saying what to
// change.
bool CheckRuntime(const std::string& runtime, const rsa_key* signingKey,
                  const std::string& scratchRoot, Progress* progress, std::string& error);

}  // namespace qv::packager
