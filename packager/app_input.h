// The one-command path from a Java application to what the wrapper
// installs: the application folder with its launch file, the component
// that starts it (the packaging tool's own, with a splash image drawn from
// the application's name) and a private runtime made by jlink from a JDK.
//
// Everything runs on the calling thread; the JDK's tools (jar, jdeps,
// jlink) run as child processes with argument lists, never through a
// shell. Failures come back as false with a message in `error` that says
// what to change.
#pragma once

#include <string>
#include <vector>

namespace qv::packager {

class Progress;

// The modules every runtime gets: the component and unpack200 need them.
inline constexpr char kBaseModules[] = "java.base,java.logging";

// A JDK: its home and its feature version ("17").
struct Jdk {
  std::string home;
  std::string featureVersion;
};

// `dir` when given (it must hold bin/jlink, bin/jdeps and bin/jar), else the
// JDK that the first javac on the PATH belongs to (links followed).
bool FindJdk(const std::string& dir, Jdk& jdk, std::string& error);

// The Main-Class of the jar's manifest; empty when it names none.
bool JarMainClass(const Jdk& jdk, const std::string& jar, std::string& mainClass,
                  std::string& error);
// Whether the jar holds the class (dotted name).
bool JarHasClass(const Jdk& jdk, const std::string& jar, const std::string& className, bool& found,
                 std::string& error);

// The modules the jars need, by jdeps, joined with kBaseModules.
bool ModulesOf(const Jdk& jdk, const std::vector<std::string>& jars, std::string& modules,
               std::string& error);

// Makes a runtime bundle at `bundle` (which must not exist): jlink's image
// of `modules` as Contents/Home, `unpack200` as its bin/unpack200,
// Contents/MacOS/libjli.so linking to the launcher library, an Info.plist.
bool MakeRuntimeBundle(const Jdk& jdk, const std::string& modules, const std::string& unpack200,
                       const std::string& bundle, Progress* progress, std::string& error);

struct AppInput {
  std::string inputFolder;  // the application's files, copied whole
  std::string mainJar;      // relative to inputFolder
  std::string mainClass;    // empty: the main jar's Main-Class
  std::vector<std::string> javaOptions;
  std::vector<std::string> arguments;  // each one argument of main
  std::string appName;
};

// Checks the input (folder, main jar, main class in it) and fills in the
// main class from the manifest when none is given; the jars of the input
// folder's top level go to `jars`, the main jar first.
bool CheckAppInput(const Jdk& jdk, AppInput& input, std::vector<std::string>& jars,
                   std::string& error);

// The jars at the top level of `inputFolder`, `mainJar` (a path in it)
// first and the others in byte order of their names.
std::vector<std::string> InputJars(const std::string& inputFolder, const std::string& mainJar);

// The application folder at `out`: the input's files and a QuveltaLaunch
// with the main class, the jars as class path (main jar first) and the
// arguments.
bool MakeAppFolder(const AppInput& input, const std::vector<std::string>& jars,
                   const std::string& out, std::string& error);

// The component folder at `out`: the shipped component's files
// (component.jar, lzma64), its QuveltaLaunch naming the application, with
// the Java options for the JVM it starts, and a nativesplash.png drawn from
// the application's name.
bool MakeComponentFolder(const std::string& shipped, const AppInput& input, const std::string& out,
                         std::string& error);

}  // namespace qv::packager
