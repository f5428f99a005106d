// What the JVM reads from an application's jars and from the JDK's module
// set, read by the JDK itself: the packaging tool's Java helper (JarInfo,
// built with the tool) runs on the chosen JDK's java, so a jar's manifest
// is read by java.util.jar as "java -jar" reads it (attribute names without
// regard to case, continuation lines, multi-release entries up to the JDK's
// version) and module names are the JDK's own.
//
// Everything runs on the calling thread, one JVM start per call. Failures
// come back as false with a message in `error`; nothing is logged.
#pragma once

#include <string>
#include <vector>

#include "packager/jdk/jdk.h"

namespace qv::packager {

// A "module/package" item of Add-Opens or Add-Exports, with whether this
// JDK has the module and the package in it.
struct PackageGrant {
  std::string item;
  enum State { kOk, kNoModule, kNoPackage, kMalformed } state = kOk;
};

// One Class-Path entry as written, and the absolute file it names (the
// entry is a URL relative to the jar's folder); empty when it names no
// file (another URL scheme, or not a URL).
struct ClassPathReference {
  std::string entry;
  std::string file;
};

struct JarFacts {
  std::string path;     // as asked
  std::string problem;  // set when the file cannot be read as a jar; nothing else is then
  std::string mainClass;
  std::vector<ClassPathReference> classPath;
  std::vector<PackageGrant> addOpens, addExports;
  std::string enableNativeAccess;
  bool multiRelease = false;
  bool hasClass = false;  // whether the class asked for is in it
  // Its entries that are native libraries (*.so, *.dylib, *.jnilib), and
  // the names its classes give System.loadLibrary as string constants.
  std::vector<std::string> nativeEntries, loadsLibraries;
};

// Reads each of `jars` (one JVM start for all); `facts` gets one entry per
// jar, in order. hasClass says whether the jar holds `className` (dotted;
// empty: the jar's own Main-Class) as the JDK's JVM would find it. A jar that cannot be read
// has its `problem` set; false only when the helper itself cannot run.
bool ReadJars(const Jdk& jdk, const std::vector<std::string>& jars, const std::string& className,
              std::vector<JarFacts>& facts, std::string& error);

// Every module of the JDK, sorted by name.
bool JdkModules(const Jdk& jdk, std::vector<std::string>& modules, std::string& error);

// The modules jlink puts into an image of `roots` (comma-separated): the
// roots and what they require, transitively, sorted by name. false when a
// module is not in the JDK.
bool ResolveModules(const Jdk& jdk, const std::string& roots, std::vector<std::string>& modules,
                    std::string& error);

}  // namespace qv::packager
