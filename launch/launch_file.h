// Two of the three small formats of a launch: the launch file
// "QuveltaLaunch" of a version folder, and the LSO (last successful options)
// file of a private JRE. The third, the property block that becomes the
// launch-properties file, is launch_properties.h.
//
// The launch file and the LSO file are plain sequences of NUL-terminated
// fields without labels or lengths, read in order with READSTRING: text
// fields with limit 1024 (at most 1023 bytes), number fields with limit 40,
// converted like atol; a boolean is a number field that is true exactly when
// it is 1. A field the file no longer holds reads as "" (0, false), so
// reading never fails part-way.
//
// Nothing here keeps state; every function may be called from any thread
// on values that thread owns. Returned strings and records belong to the
// caller.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// ---------------------------------------------------------------------------
// Launch file and LSO file
// ---------------------------------------------------------------------------

inline constexpr char kLaunchFileName[] = "QuveltaLaunch";
inline constexpr int kTextFieldLimit = 1024;
inline constexpr int kNumberFieldLimit = 40;

// masterFolder/versionFolder/QuveltaLaunch.
std::string LaunchFilePath(std::string_view masterFolder, std::string_view versionFolder);

// masterFolder/QVApps/JRE-LastSuccessfulOptions-<jreFolderName>, with the
// JRE's version-folder name as PickFolder gives it.
std::string LsoFilePath(std::string_view masterFolder, std::string_view jreFolderName);

// The most entries a list of these files gives: a launch holds at most 1000
// JVM options and 1000 application arguments, and no class path needs more
// entries. Counted entries past the cap are read and dropped, so the
// fields after the list are still read from their places; a count far past
// what the file holds costs no more than reading the file.
inline constexpr long kMaxListEntries = 1000;

// The launch file's fields in file order. Fields of a later format version
// than the file's are std::nullopt (or empty lists with count 0): they are
// not read even when the file holds more bytes. A count is kept as read; its
// list holds that many entries, at most kMaxListEntries, fewer when the file
// ended first (a count of 0 or less gives none).
struct LaunchFile {
  long version = 0;           // LaunchFile VER
  std::string mainClass;      // Class, dotted form
  std::string classOnUpdate;  // read, not used
  std::string appName;        // name of the java copy for spawned launches
  std::string osIcns;         // read, not used
  bool urlRequired = false;   // read, not used
  long jvmMemOld = 0;         // -Xmx<n>m when above 0
  long jvmStackOld = 0;       // -Xms<n>m when above 0
  long classpathCount = 0;
  std::vector<std::string> classpath;  // relative to the version folder
  long extraArgsCount = 0;
  std::vector<std::string> extraArgs;                // after the properties path
  std::optional<std::string> jreCompatibilityClass;  // version 3 on
  std::optional<std::string> postInstallClass;       // version 4 on, not used
  std::optional<std::string> preUninstallClass;      // version 4 on, not used
  long appJvmOptionCount = 0;                        // version 5 on
  std::vector<std::string> appJvmOptions;            // version 5 on
  std::optional<bool> mustFork;                      // version 6 on, not used
};

// Reads a launch file from the current position of an open file (the file
// stays open). Over-long fields come back cut to 1023 (text) or 39 (number)
// bytes with the READSTRING warning on standard output; the rest of such a
// field is skipped, so the fields after it are read from their own places.
LaunchFile ReadLaunchFile(FILE* file);

// Opens, reads and closes the launch file; std::nullopt when it cannot be
// opened.
std::optional<LaunchFile> ReadLaunchFile(const std::string& path);

// LSO Count as read, and the JVM options that follow, in file order (as
// many as the count says up to kMaxListEntries, fewer when the file ended
// first).
struct LastSuccessfulOptions {
  long count = 0;
  std::vector<std::string> options;
};

// Reads an LSO file from an open file (which stays open).
LastSuccessfulOptions ReadLastSuccessfulOptions(FILE* file);

// Writers for the packaging side and for tests. The counts written are the
// sizes of the lists (classpathCount and the other counts are ignored);
// optional fields are written as "" when the version carries them. Refused,
// with a message in `error`: a text longer than 1023 bytes or holding a NUL,
// a list of more than kMaxListEntries entries, and a field set for a
// version that does not carry it (each would be lost).
std::optional<std::string> EncodeLaunchFile(const LaunchFile& launchFile, std::string& error);
std::optional<std::string> EncodeLastSuccessfulOptions(std::span<const std::string> options,
                                                       std::string& error);

// Encodes and writes the whole file (replacing it). 0 on success; 1 with
// `error` set when the content is refused or the file cannot be written.
int WriteLaunchFile(const std::string& path, const LaunchFile& launchFile, std::string& error);
int WriteLastSuccessfulOptions(const std::string& path, std::span<const std::string> options,
                               std::string& error);

}  // namespace qv
