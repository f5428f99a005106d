// The private runtime of a packaged application: which modules it holds,
// the runtime bundle jlink makes of them, and its compressed archive, kept
// in a cache so that packaging again does not run jlink and the
// compression again.
//
// The module set: what jdeps finds in every jar of the application (on
// the class path or not: plugins are loaded by the application itself), the
// modules the component and unpack200 need (kBaseModules), and the modules
// that applications only reach as services (kServiceModules, those the JDK
// has), plus what --add-modules adds; --modules replaces all detection.
//
// The cache: one entry per (JDK, module set, unpack200, archive settings),
// each the unsigned compressed archive of the runtime bundle, its digest
// and the modules jlink put into it. A signed archive is made from an entry
// by adding the signature for the key at hand (archive_writer.h's
// AppendSignature): nothing signed with another key is ever reused. Entries
// are written under a temporary name and renamed whole, so two packagings
// at once, or one that was killed, leave nothing half made under an
// entry's name; the newest kCacheEntries are kept.
//
// Everything runs on the calling thread; the JDK's programs run as child
// processes. Failures come back as false with a message in `error`.
#pragma once

#include <string>
#include <vector>

#include "integrity/signature.h"
#include "packager/jdk/jdk.h"

namespace qv::packager {

class CommandLine;
class Progress;

// The modules every runtime gets: the component and unpack200 need them.
inline constexpr char kBaseModules[] = "java.base,java.logging";

// Modules an application reaches only through a service lookup, which
// jdeps cannot see, and that desktop applications need: elliptic-curve and
// PKCS #11 TLS, the extra charsets and locales, zip file systems, DNS
// lookups through JNDI, assistive technologies, sun.misc.Unsafe, the
// login modules, the random generators of java.util.random. The
// assistive technologies' module is added only to runtimes with
// java.desktop, since it needs it.
inline constexpr const char* kServiceModules[] = {
    "jdk.crypto.ec",  "jdk.crypto.cryptoki", "jdk.charsets",    "jdk.localedata",    "jdk.zipfs",
    "jdk.naming.dns", "jdk.accessibility",   "jdk.unsupported", "jdk.security.auth", "jdk.random"};

// How many entries the cache keeps.
inline constexpr int kCacheEntries = 4;

struct ModuleChoice {
  std::vector<std::string> jars;  // every jar of the application
  std::string addModules;         // comma-separated, added to what is found
  std::string modules;            // comma-separated; when set, replaces detection
};

// The module set (comma-separated, sorted) for `choice`. `notes` gets a
// line for a jar jdeps could not read (its modules may be missing).
bool RuntimeModules(const Jdk& jdk, const ModuleChoice& choice, std::string& modules,
                    std::vector<std::string>& notes, std::string& error);

// The default cache folder: $XDG_CACHE_HOME/quvelta, else
// $HOME/.cache/quvelta; empty when neither is set.
std::string DefaultRuntimeCache();

// The cache folder a command line asks for: --runtime-cache DIR, none with
// --no-runtime-cache, else DefaultRuntimeCache(). false when both are given.
bool RuntimeCacheOption(const CommandLine& line, std::string& folder);

struct RuntimeBuild {
  Jdk jdk;
  std::string modules;    // from RuntimeModules
  std::string unpack200;  // the tool that becomes the runtime's bin/unpack200
  int preset = 6;
  int threads = 0;
  std::string cacheFolder;              // empty: no cache
  const rsa_key* signingKey = nullptr;  // none: an unsigned archive
  std::string scratch;                  // where intermediate files go
  Progress* progress = nullptr;
};

struct BuiltRuntime {
  std::vector<std::string> modules;  // what the image holds (its release file's MODULES)
  bool fromCache = false;
  // Set when the runtime could not be put into the cache (a folder that
  // cannot be written, a full disk): one line saying so and what to do,
  // for the command to print as a warning. The archive is made all the same.
  std::string cacheWarning;
};

// Writes the compressed runtime archive (the bundle: Contents/Home by jlink,
// Contents/MacOS, Info.plist) at `outPath`, signed with the build's key;
// from the cache when it holds the entry. Progress tells each step; a cache
// hit says "using the runtime from the cache (...)".
bool BuildRuntimeArchive(const RuntimeBuild& build, const std::string& outPath, BuiltRuntime& built,
                         std::string& error);

// Makes a runtime bundle at `bundle` (which must not exist): jlink's image
// of `modules` as Contents/Home, `unpack200` as its bin/unpack200,
// Contents/MacOS/libjli.so linking to the launcher library, an Info.plist.
bool MakeRuntimeBundle(const Jdk& jdk, const std::string& modules, const std::string& unpack200,
                       const std::string& bundle, Progress* progress, std::string& error);

// The MODULES line of a runtime image's release file (`home`/release), as
// names; empty when there is none.
std::vector<std::string> ImageModules(const std::string& home);

}  // namespace qv::packager
