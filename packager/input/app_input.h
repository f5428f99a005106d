// The one-command path from a Java application to what the wrapper
// installs starts here: the input folder checked and its class path, JVM
// options and native folders worked out (app_folders.h then makes the
// application and component folders from them).
//
// The application is started as "java -cp <class path> <main class>
// <arguments>" would start it, with what "java -jar" takes from the main
// jar's manifest: the class path is every jar of the input folder (or
// --class-path), each followed by the jars its Class-Path names, and the
// main jar's Add-Opens, Add-Exports and Enable-Native-Access become JVM
// options. What the class path names outside the input (/usr/share/java/...)
// is copied into the bundle, below a folder of its own ("external" and the
// absolute path), so the bundle holds everything it runs on. Its native
// libraries are the input's own *.so, *.dylib and *.jnilib files and what
// --native names; java.library.path is their folders and nothing else.
//
// Everything runs on the calling thread; the JDK's programs run as child
// processes with argument lists, never through a shell. Failures come back
// as false with a message in `error` that says what to change.
#pragma once

#include <string>
#include <vector>

#include "packager/jdk/jar_info.h"
#include "packager/jdk/jdk.h"

namespace qv::packager {

struct AppInput {
  std::string inputFolder;  // the application's files, copied whole
  std::string mainJar;      // relative to inputFolder
  std::string mainClass;    // empty: the main jar's Main-Class
  // ':'-separated jars and folders relative to inputFolder (or outside it,
  // then copied in); empty: every jar in it.
  std::string classPath;
  // The application's native libraries: files or folders, relative to
  // inputFolder or absolute (then copied in); added to what the input holds.
  std::vector<std::string> natives;
  std::vector<std::string> javaOptions;
  std::vector<std::string> arguments;  // each one argument of main
  std::string appName;
  // The version people read ("1.2.3"); the application gets it as the
  // system property quvelta.display.version. Empty: none.
  std::string displayVersion;
  std::string splashPng;       // the application's splash image; empty: drawn from its name
  bool needsMainClass = true;  // false: only the class path is wanted (publish)
};

// A file or folder from outside the input that the bundle carries.
struct OutsideCopy {
  std::string source;  // where it is on this machine (absolute)
  std::string rel;     // where it goes in the version folder ('/'-separated)
};

// What CheckAppInput works out from the input.
struct AppLayout {
  // The class path, relative to the input folder ('/'-separated), the
  // main jar first (unless --class-path places it), each jar followed by
  // the entries of its Class-Path that are not on it yet.
  std::vector<std::string> classPath;
  // The entries of classPath (jars, and folders) as paths to read them at.
  std::vector<std::string> jarFiles;
  // The other jars of the input (an application may load them with class
  // loaders of its own, as plugins), as paths to read them at.
  std::vector<std::string> otherJars;
  // From the main jar's manifest.
  std::vector<PackageGrant> addOpens, addExports;
  std::string enableNativeAccess;
  // What the class path and the natives name outside the input, copied
  // into the version folder.
  std::vector<OutsideCopy> outside;
  // The folders of the application's native libraries, relative to the
  // version folder, in byte order: java.library.path.
  std::vector<std::string> libraryPath;
  // What the user should know: Class-Path entries left out, files of the
  // input left out of the copy. One line each, without the command's name.
  std::vector<std::string> notes;
};

// Checks the input (folder, main jar, main class on the class path, the
// class path's entries and the Class-Path entries of its jars, the natives)
// and fills in the main class from the manifest when none is given.
// Refused: a missing input or main jar, no main class, a --class-path or
// --native entry that does not exist, and a jar that cannot be read.
// Class-Path entries are taken as the JVM takes them: one that names
// nothing (or a folder without the trailing '/' the JVM needs for one, or
// a URL that is no file) is left out with a warning, one that leads out of
// the input and exists is copied in with a note (a folder whole). Notes
// also warn about a native library that a jar of the class path carries,
// or loads by name, and the bundle does not hold.
bool CheckAppInput(const Jdk& jdk, AppInput& input, AppLayout& layout, std::string& error);

}  // namespace qv::packager
