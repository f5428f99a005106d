// What the wrapper installs, made from a checked input (app_input.h): the
// application folder with its launch file, and the component folder that
// starts it (the packaging tool's own component, with a splash image drawn
// from the application's name or the application's own).
//
// Everything runs on the calling thread. Failures come back as false with
// a message in `error` that says what to change.
#pragma once

#include <string>
#include <vector>

#include "packager/input/app_input.h"

namespace qv::packager {

// The JVM options the main jar's manifest asks for, for a runtime of Java
// `feature` that holds `runtimeModules` (empty: not known, nothing left
// out): "--add-opens=M/P=ALL-UNNAMED" and "--add-exports=M/P=ALL-UNNAMED"
// for each item whose module the runtime has and whose package the module
// holds, "--enable-native-access=ALL-UNNAMED" for Enable-Native-Access:
// ALL-UNNAMED. Each item left out adds a line to `notes`.
std::vector<std::string> ManifestJvmOptions(const AppLayout& layout,
                                            const std::vector<std::string>& runtimeModules,
                                            int feature, std::vector<std::string>& notes);

// The system property that gives the application its version as people
// read it.
inline constexpr char kDisplayVersionProperty[] = "quvelta.display.version";

// The application folder at `out`: the input's files (input_tree.h), the
// outside copies and a QuveltaLaunch with the main class, the class path,
// the arguments and as JVM options "-Djava.library.path=" with the native
// folders below $APPDIR (empty when there are none, so the JVM's default of
// the build machine's system folders never counts), the display version's
// "-Dquvelta.display.version=" when there is one, then `jvmOptions`
// (the manifest's, then --java-option's, which may set it otherwise).
bool MakeAppFolder(const AppInput& input, const AppLayout& layout,
                   const std::vector<std::string>& jvmOptions, const std::string& out,
                   std::string& error);

// The component folder at `out`: the shipped component's files
// (component.jar, lzma64), its QuveltaLaunch naming the application (no
// JVM options: the JVM is made with the application's), and the splash
// image: the input's splashPng, else one drawn from the application's name.
bool MakeComponentFolder(const std::string& shipped, const AppInput& input, const std::string& out,
                         std::string& error);

}  // namespace qv::packager
