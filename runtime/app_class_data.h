// Application class data: an archive of the classes an application loads
// at its start, beyond those of its runtime's own class-data archive, which
// the JVM maps at later starts instead of loading and verifying them again.
//
// On a runtime of Java 13 or later this is the JVM's dynamic archive. The
// first start of an application on a runtime runs with
// -XX:ArchiveClassesAtExit, which makes the JVM write the archive when it
// ends, under a temporary name of this process; when this process ends
// (after the JVM, whether main returned or the application called
// System.exit), the archive is hashed, flushed to disk and renamed to its
// final name, which carries its digest. Later starts run with
// -XX:SharedArchiveFile once the archive's bytes match that digest: the JVM
// checks an archive's header, not its regions, and maps damaged ones (only
// -XX:+VerifySharedSpaces would notice, at the price of hashing the
// runtime's archive too at every start). So the first start pays for the
// archive (the JVM's dump when it ends), and no start is ever slowed down
// by a separate training run.
//
// The archives live in masterFolder/QVClassData, outside the signed version
// folders, named "<key>-<digest>.jsa": the key is a hash of the runtime's
// version folder and the application's class path (whose entries lie in
// its version folder), so nothing made for one version of either is used
// for another. An archive older than a class path entry or the runtime's
// own archive is stale and removed. A missing, stale or damaged archive
// costs only speed: the JVM is never told to insist on sharing, and its
// class-data messages are turned off, since it ignores an archive it cannot
// use on its own.
//
// The dynamic property "app_class_data" = "false" turns it off; the wrapper
// records that in the master folder (QVClassData/off), so the launcher,
// which reads no dynamic properties, follows it too.
//
// Called on the thread that launches, once per process; the exit step runs
// on the thread that ends the process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv {

// The name of the dynamic property and the folder of the archives.
inline constexpr char kAppClassDataProperty[] = "app_class_data";
inline constexpr char kAppClassDataFolder[] = "QVClassData";

// The wrapper's setting from the dynamic property (true until set): the
// wrapper sets it from "app_class_data" before it launches.
void SetAppClassDataWanted(bool wanted);
bool AppClassDataWanted();

struct AppClassDataStart {
  std::string masterFolder;
  std::string runtimeFolder;            // the runtime's plain version folder (a path)
  std::vector<std::string> classPath;   // absolute paths of jars
  std::vector<std::string> jvmOptions;  // the start's other options
  // The wrapper's setting; std::nullopt: as the master folder records it.
  std::optional<bool> wanted;
  // Where class path views may be made (ClassPathViewFolder); "": nowhere.
  std::string viewFolder;
};

// The user's folder of class path views for the application of
// `masterFolder`: ~/Library/Caches/<the master folder's name>, a cache like
// the archives; "" when the user's home is not known.
std::string ClassPathViewFolder(const std::string& masterFolder);

// The path in `viewFolder` (ClassPathViewFolder) of the view of the version
// folder `entry` of `masterFolder`, whether or not it has been made; "" when
// the folder cannot be examined or `viewFolder` is "". A running
// application's jars are mapped from there, not from its version folder.
std::string ClassPathViewOf(const std::string& viewFolder, const std::string& masterFolder,
                            const std::string& entry);

// The JVM options that give `start` its application class data:
//   {"-XX:SharedArchiveFile=<archive>", "-Xlog:cds*=off"} when a whole,
//     current archive is there;
//   {"-XX:ArchiveClassesAtExit=<temporary>", "-Xlog:cds*=off"} when not,
//     and the archive is then made when the process ends;
//   {} when it is off, the runtime is older than Java 13 (its release
//     file), a class path entry is not an absolute path of a regular file
//     (the JVM archives only jars), the options already choose class data
//     (-Xshare, -XX:SharedArchiveFile, -XX:ArchiveClassesAtExit), or the
//     folder of the archives cannot be made or is not the user's own.
// With `wanted` false the master folder's archives are removed and the off
// record is written; with it true, a record left from before is removed.
// Leftovers of archives whose process ended before it could rename them
// are removed when a new one is made. Logs what it chose, and each archive
// it removes, on "[ClassData] ..." lines.
//
// The JVM archives no class of an entry whose path holds a blank or another
// character a file URL escapes (links do not help: the JVM resolves them).
// Such entries in version folders of the master folder are given to the JVM
// through a view in `viewFolder`: a folder only the user may enter, on a
// plain path, mirroring the version folder with hard links, made at the
// first start that needs it and checked at every start (its owner and mode,
// and each entry the same file as the version folder's); a view that is
// off is made again, and one that cannot be had (another file system, a
// path that is not plain) leaves the real paths. The view becomes the
// classes' code source, so an application with a security policy (a
// "*.policy" file in its version folder, or -Djava.security.manager or
// -Djava.security.policy in its options), which may grant permissions by
// the code's location, keeps the real paths. `jvmClassPath`, when
// given, receives the class path to give the JVM with the options: the
// view's paths when the options are not empty and a view serves, else
// start.classPath.
std::vector<std::string> AppClassDataOptions(const AppClassDataStart& start,
                                             std::vector<std::string>* jvmClassPath = nullptr);

// The exit step, registered with atexit by the first AppClassDataOptions
// that asks for an archive: when the temporary archive is whole (it starts
// with the JVM's dynamic-archive magic), it is hashed, flushed to disk and
// renamed to "<key>-<digest>.jsa", and the key's other archives removed;
// otherwise it is removed. Does nothing when no archive is pending, so it
// may run again (tests call it in place of the process's end).
void FinishAppClassData();

}  // namespace qv
