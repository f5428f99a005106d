// Where the packaging tool finds the parts it puts into bundles (the
// wrapper, the launcher, the shipped component) and the helpers it runs
// (unpack200, pack200, the jar reader): beside its own program file, never
// through paths of the build that made it, so that an installed tree works
// from any prefix and after the build folder is gone.
//
// Two layouts are looked at, in this order, both relative to the folder of
// the packager's program file:
//   installed   PREFIX/bin/packager, the parts in PREFIX/lib/quvelta/
//   build tree  BUILD/packager/packager, the parts where the build makes them
//
// Called on the main thread; nothing is logged.
#pragma once

#include <string>
#include <vector>

namespace qv::packager {

enum class ToolPart {
  kWrapper,    // the wrapper program, copied into every bundle
  kLauncher,   // the launcher program of "packager launcher"
  kComponent,  // a folder with the component's component.jar and lzma64
  kUnpack200,  // the runtimes' bin/unpack200
  kPack200,    // the pack200 tool of "packager archive --pack200"
  kJarInfo,    // the jar reader run on the chosen JDK (jarinfo.jar)
};

// The part's name in messages ("the wrapper program", ...).
std::string ToolPartName(ToolPart part);

// Every path `part` is looked for at, in the order tried, for a packager
// whose program file is `programFile`.
std::vector<std::string> ToolPartCandidates(ToolPart part, const std::string& programFile);

// The first candidate of `part` that is there (a regular file; for the
// component, a folder holding both its files). false with `error` naming
// the part and every place it was looked for when none is.
bool FindToolPart(ToolPart part, std::string& path, std::string& error);

// The packager's program file: /proc/self/exe resolved, unless
// UsePackagerProgram named another. Empty when /proc/self/exe cannot be
// read.
std::string PackagerProgram();

// Test programs that link the packaging code name the packager they stand
// in for, so that its parts are found beside that one. Call before any
// lookup.
void UsePackagerProgram(const std::string& programFile);

// The tool's version, as "packager --version" prints it and bundles record.
const char* ToolVersion();

}  // namespace qv::packager
