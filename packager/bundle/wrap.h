// Making what a user downloads: the application bundle around the built
// wrapper, and what an update server serves for a runtime.
//
// A bundle NAME.app holds Contents/MacOS/<program> (the wrapper with its
// tail appended, or a plain copy with the tail in Contents/Resources/Tail),
// Contents/Resources/AppParams.excludefromsigning (the params file with the
// dynamic properties), Contents/Info.plist and, with an icon,
// Contents/Resources/<program>.icns.
//
// The tail's archive entries, in the order the wrapper takes them, are each
// a nested compressed archive (signed when a key is given), so that every
// byte the wrapper installs is verified:
//   1 lzma64, 2 nativesplash.png, 3 the rest of the component, 4 and 5
//   empty entries; for an offline wrapper also 6 the runtime, 7 the
//   application, 8 an empty entry.
// Everything runs on the calling thread; failures come back as false with
// a message in `error`; nothing is logged. Private key material is never
// printed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/layout.h"
#include "config/tail.h"
#include "integrity/signature.h"
#include "packager/bundle/wrap_checks.h"

namespace qv::packager {

// The params file: leading text, the params marker, the count and the
// pairs, each text ended by one NUL. Names and values must hold no NUL and
// fit their limits (1023 and 199999 bytes): false with `error` otherwise.
bool ParamsFileBytes(const std::vector<DynamicParam>& params, std::string& out, std::string& error);

struct WrapOptions {
  std::string wrapperProgram;  // the built wrapper
  std::string bundlePath;      // ".../NAME.app"
  std::string programName;     // Contents/MacOS/<programName>; empty: the app name
  bool tailInResources = false;

  // Static properties (the tail's fields). Versions are decimal numbers.
  std::string appName;
  std::string appVersion;  // with appFolder only
  std::string jreVersion;  // with runtime only
  std::string guVersion;   // with componentFolder only
  std::string minSplashMs = "0";
  bool canOverrideSplash = false;
  std::string installType = "perm_user";
  std::string bundleId;  // CFBundleIdentifier; empty: DefaultBundleId(appName)
  // CFBundleShortVersionString, the version people read ("1.2.3",
  // DisplayVersionError); empty: none written.
  std::string displayVersion;
  std::string copyright;  // NSHumanReadableCopyright (PlistTextError); empty: none
  // A square PNG (icns.h), made into Contents/Resources/<program>.icns,
  // named by CFBundleIconFile; empty: no icon.
  std::string iconPng;
  std::vector<DocumentType> documentTypes;  // CFBundleDocumentTypes, in order
  std::vector<std::string> urlSchemes;      // CFBundleURLTypes (UrlSchemeError)
  std::string silentParameter;
  std::string requiredJavaVersion;
  std::string updateUrl = layout::kNoUpdateServerUrl;
  bool skipSystemJre = false;

  // Signs every archive and puts the public key into the tail; none: no
  // signatures and no key.
  const rsa_key* signingKey = nullptr;

  // The component folder (with lzma64, nativesplash.png and QuveltaLaunch);
  // empty: a wrapper that only starts what is installed.
  std::string componentFolder;
  // A runtime bundle folder (Contents/Home/...), or a compressed archive
  // file of one made for the same key; empty for an online wrapper.
  std::string runtime;
  // Whether `runtime` is an archive this process has just made for
  // signingKey: it is then not extracted again to check it.
  bool runtimeMadeHere = false;
  // The application folder; empty for an online wrapper.
  std::string appFolder;

  // Dynamic properties for the params file, in order.
  std::vector<DynamicParam> params;

  int preset = 6;                // LZMA preset of the archives
  int threads = 0;               // .xz encoder threads, 0: every core
  Progress* progress = nullptr;  // told each step and the bytes compressed
  std::string scratchRoot;       // where intermediate files go; empty: TMPDIR or /tmp
  // When set, a copy of each nested archive of the tail goes here, named
  // after its entry ("component.p2.l2", ...), for measuring and inspecting.
  std::string keepArchivesFolder;
};

// What is wrong with a version as given with `option` ("--app-version"):
// versions are ordered whole numbers (they name the installed folders, and a
// higher one updates), so "1.2.3" or an empty one is refused with what to
// write instead. None when it is one.
std::optional<std::string> VersionError(const std::string& version, const char* option);

// Whether a bundle can be written at `bundlePath` without anything being
// made there yet: nothing but an earlier bundle (or an empty folder) is
// there, and the nearest folder that exists above it is a folder that can
// be written (tried with a folder made and removed at once).
bool CheckBundlePath(const std::string& bundlePath, std::string& error);

// Writes the bundle (replacing an existing one at bundlePath). Every
// setting that would give a wrapper that cannot work is refused before
// anything is written: a name the folder naming cannot hold, an unknown
// install type, a runtime folder without Contents/Home/bin/java, a runtime
// archive that does not extract and verify with the key, a component without
// a runtime (an online wrapper) but no key to verify the download with.
bool WrapApplication(const WrapOptions& options, std::string& error);

// The compressed archive of a folder's contents, signed when a key is given.
bool WriteRuntimeArchive(const std::string& folder, const std::string& outPath,
                         const rsa_key* signingKey, int preset, int threads, std::string& error);

struct PublishOptions {
  std::string runtime;           // a runtime bundle folder, or an archive file made for the key
  bool runtimeMadeHere = false;  // as in WrapOptions
  std::string jreName;
  std::string version;  // decimal, at most 50 characters
  std::string outFolder;
  const rsa_key* signingKey = nullptr;
  int preset = 6;
  int threads = 0;  // .xz encoder threads, 0: every core
  Progress* progress = nullptr;
};

// Lays out what an update server serves for a runtime, in outFolder:
// "Quvelta-<jre>-version.txt" holding the version, and
// "Quvelta-<jre>-<version>-archive.p2.l2", the compressed signed archive.
// The two names are what the wrapper asks for below its update URL.
bool PublishRuntime(const PublishOptions& options, std::string& error);

}  // namespace qv::packager
