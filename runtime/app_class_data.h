// Application class data: an archive of the classes an application loads
// at its start, which the JVM maps at later starts instead of loading and
// verifying them again. It can only make a start faster: no start waits for
// it, depends on it or ends differently because of it.
//
// The application's own JVM never writes an archive. A start that finds
// none records what it loads: -XX:DumpLoadedClassList, which the JVM writes
// line by line as classes load, so that a start ended by a signal, by
// System.exit or by a full disk (the JVM then writes less, silently) still
// leaves what it loaded; the list gets its final name when the process
// ends, or, when it was killed, from the next start that sees the process
// gone (cut back to its last whole line). The next start has the archive
// made from that list by the runtime's own `java -Xshare:dump` into a
// temporary file: a static archive, which holds the runtime's classes too
// and so needs no archive of the runtime's, made by a separate process at
// the lowest priority that nobody waits for and that holds the key's lock
// until it ends. Whichever start first finds the lock free and the dump
// there finishes it: when it is whole (the JVM writes its header, with the
// magic, last) it is hashed, flushed to disk and renamed to its final name,
// which carries its digest; otherwise it goes, and a later start records
// again. Starts use it with -XX:SharedArchiveFile once its bytes match that
// digest: the JVM checks an archive's header, not its regions, and maps
// damaged ones (only -XX:+VerifySharedSpaces would notice, at the price of
// hashing the runtime's archive too at every start). The JVM's class-data
// messages are turned off: it passes over an archive it cannot map on its
// own, and the JVM is never told to insist on sharing.
//
// Options under which the JVM cannot map the archive (no compressed
// pointers, ZGC, a heap beyond 31 GiB, another object alignment, a boot
// class path or modules of its own) get none, since it would only take the
// place of the runtime's own archive; nor do options that choose class data
// themselves. The environment's JAVA_TOOL_OPTIONS and JDK_JAVA_OPTIONS
// count as options.
//
// The archives live in masterFolder/QVClassData, outside the signed version
// folders, named "<key>-<digest>.jsa": the key is a hash of the runtime's
// version folder and the application's class path (whose entries lie in
// its version folder), so nothing made for one version of either is used
// for another. An archive older than a class path entry or the runtime's
// classes or JVM is stale and removed. A missing, stale or damaged archive
// costs only speed.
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

#include "runtime/class_path_view.h"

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
  // A folder of classes the start appends to the boot class path; "": none.
  // Not among jvmOptions: the JVM maps no archive with a folder there, so
  // the options given carry it as a jar (runtime/app_class_data_boot.h),
  // and a start given none appends the folder itself.
  std::string bootFolder = "";
};

// The JVM options that give `start` its application class data, each led
// by "-Xbootclasspath/a:<jar>" when the start has a boot folder:
//   {"-XX:SharedArchiveFile=<archive>", "-Xlog:cds*=off"} when a whole,
//     current archive is there (or a dump that has ended is finished now);
//   {} with the archive's dump started in the background, when a list of
//     an ended start is there;
//   {"-XX:DumpLoadedClassList=<temporary>", "-Xlog:cds*=off"} when neither
//     is, and the list is finished when the process ends;
//   {} when it is off, the runtime is older than Java 13 (its release
//     file), a class path entry is not an absolute path of a regular file
//     (the JVM archives only jars), the options choose class data
//     themselves (-Xshare, -XX:SharedArchiveFile, -XX:ArchiveClassesAtExit,
//     -XX:SharedClassListFile, -XX:DumpLoadedClassList) or leave the archive
//     unmapped (see above), a dump runs or a start that still runs records,
//     or the folder of the archives cannot be made or is not the user's own,
//     or the boot folder's jar cannot be had.
// With `wanted` false the master folder's archives are removed and the off
// record is written; with it true, a record left from before is removed.
// Logs what it chose, why it gives none, and each archive it removes, on
// "[ClassData] ..." lines.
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
// that records: the list this process's JVM wrote gets the name a later
// start takes it by. Does nothing when nothing is recorded, so it may run
// again (tests call it in place of the process's end).
void FinishAppClassData();

}  // namespace qv
