// The checks of "packager wrap" that need neither jlink nor compression.
#include "packager/bundle/wrap_options.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "packager/bundle/wrap_checks.h"

namespace qv::packager {

namespace fs = std::filesystem;

// Runs the wrap's checks one after another and stops at the first that fails, so the caller gets
// false and a single message in `error`. Rules on the text of single options mostly come first,
// then rules between options, then what must exist on disk, and last the bundle path, the one
// check that writes anything. The digit test here serves the versions and the splash time, and the
// bundle test decides whether something already at the output path may be replaced.
bool IsDecimal(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The bytes of the regular files below `folder` (links followed).

bool CheckWrapOptions(const WrapOptions& o, std::string& error) {
  // The two strings are references into `o`, so the table copies nothing and must not outlive it.
  struct Pair {
    const char* what;
    const std::string& version;
    const std::string& source;
  } pairs[] = {
      {"the component", o.guVersion, o.componentFolder},
      {"the runtime", o.jreVersion, o.runtime},
      {"the application", o.appVersion, o.appFolder},
  };
  for (const Pair& p : pairs) {
    // Both or neither: version "3" without a folder gives false != true and is refused. When both
    // are empty the pair passes here and skips the digit test below.
    if (p.version.empty() != p.source.empty()) {
      error = std::string(p.what) + " and its version go together";
      return false;
    }
    if (!p.version.empty() && !IsDecimal(p.version)) {
      error = std::string("the version of ") + p.what + " must be a decimal number, not '" +
              p.version + "'";
      return false;
    }
  }
  if (std::optional<std::string> bad =
          FolderNameError(o.appName, "the application name", "--app-name")) {
    error = *bad;
    return false;
  }
  // The loop goes on after a match, so a repeated jre_name has each of its values checked.
  for (const DynamicParam& p : o.params) {
    if (p.name != "jre_name") continue;
    if (std::optional<std::string> bad =
            FolderNameError(p.value, "the runtime name", "--jre-name")) {
      error = *bad;
      return false;
    }
  }
  if (!o.displayVersion.empty()) {
    if (std::optional<std::string> bad =
            DisplayVersionError(o.displayVersion, "--display-version")) {
      error = *bad;
      return false;
    }
  }
  if (!o.copyright.empty()) {
    if (std::optional<std::string> bad = PlistTextError(o.copyright, "--copyright")) {
      error = *bad;
      return false;
    }
  }
  for (const DocumentType& t : o.documentTypes) {
    // Joined back into the option's own syntax so that one parser holds the rules for document
    // types, however the struct was filled. The description goes last because it may hold ':', as
    // in "pdf:application/pdf:Viewer:Report: final". `parsed` is dropped; only the verdict and the
    // parser's message count.
    std::string value = t.extension + ":" + t.mimeType + ":" + t.role + ":" + t.description;
    DocumentType parsed;
    if (!ParseFileAssociation(value, parsed, error)) return false;
  }
  for (const std::string& scheme : o.urlSchemes) {
    if (std::optional<std::string> bad = UrlSchemeError(scheme)) {
      error = *bad;
      return false;
    }
  }
  if (!IsInstallType(o.installType)) {
    error = InstallTypeError(o.installType);
    return false;
  }
  if (!o.bundleId.empty() && !IsBundleId(o.bundleId)) {
    error = "the bundle identifier '" + o.bundleId +
            "' is not a reverse-DNS name (such as com.example.MyApp: letters, digits and '-' "
            "in two or more parts separated by '.')";
    return false;
  }
  // An online wrapper downloads its runtime, and refuses to run one it
  // cannot verify.
  if (!o.componentFolder.empty() && o.runtime.empty() && !o.signingKey) {
    error =
        "a wrapper without --runtime downloads its runtime and can only verify it with a key: "
        "give --key PRIVATE_KEY_FILE (made by 'packager keygen'), or a --runtime";
    return false;
  }
  // Without a component there is nothing to install a runtime or an
  // application with: the wrapper can then only start what is installed.
  if (o.componentFolder.empty() && (!o.runtime.empty() || !o.appFolder.empty())) {
    error = "a runtime or an application needs the component too";
    return false;
  }
  if (!o.componentFolder.empty()) {
    // These follow links, so a link whose target is gone counts as a missing file.
    for (const char* name : {kLzmaTool, kNativeSplash, kLaunchFile}) {
      if (!fs::exists(fs::path(o.componentFolder) / name)) {
        error = "the component folder " + o.componentFolder + " has no " + name;
        return false;
      }
    }
  }
  if (!o.appFolder.empty() && !fs::is_directory(o.appFolder)) {
    error = "no application folder at " + o.appFolder;
    return false;
  }
  if (o.minSplashMs.empty() || !IsDecimal(o.minSplashMs)) {
    error = "the minimum splash time must be a decimal number of milliseconds";
    return false;
  }
  // Last because it creates a folder for a moment: a wrap refused by any check above leaves the
  // disk as it was.
  return CheckBundlePath(o.bundlePath, error);
}

// symlink_status looks at the path itself, so a link is refused even when it leads to a bundle. A
// folder holding just notes.txt is neither empty nor has Contents/Info.plist, and is refused too.
// If the folder cannot be listed, is_empty yields false and the Info.plist test decides.
bool IsBundleFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec)) &&
         (fs::is_empty(path, ec) || fs::exists(path / "Contents" / "Info.plist", ec));
}

std::string NotABundleError(const fs::path& path) {
  return path.string() +
         " exists and is not an application bundle; not replacing it: remove it, or give --out "
         "another NAME.app";
}

// None means the version can be used. IsDecimal already refuses empty text and the '.' of "1.2.3";
// the length limit lets 50 digits through and refuses 51.
std::optional<std::string> VersionError(const std::string& version, const char* option) {
  if (IsDecimal(version) && version.size() <= kMaxVersionFileText) return std::nullopt;
  std::string given = version.empty() ? "an empty version" : "'" + version + "'";
  return std::string(option) + " takes an ordered whole number (1, 2, ... or 10203 for 1.2.3; " +
         "a higher one updates installed copies), not " + given + ": give " + option + " 1";
}

bool CheckBundlePath(const std::string& bundlePath, std::string& error) {
  fs::path path = bundlePath;
  std::error_code ec;
  // Not following links makes a dangling link count as something present, so it is refused here
  // instead of being taken for a free path.
  if (fs::exists(fs::symlink_status(path, ec))) {
    if (!IsBundleFolder(path)) {
      error = NotABundleError(path);
      return false;
    }
  }
  // The folders above that do not exist yet are made with the bundle.
  fs::path parent = fs::absolute(path, ec).parent_path();
  // Climbs to the nearest ancestor that exists. For /a/b/c/My.app with only /a present it goes
  // /a/b/c, /a/b, /a. The root test ends the climb, since the root's parent is the root again.
  while (!parent.empty() && !fs::exists(fs::symlink_status(parent, ec)) &&
         parent != parent.root_path()) {
    parent = parent.parent_path();
  }
  // The climb also stops at a plain file or a dangling link, and neither can hold new folders. A
  // link to a folder passes, because this test follows it.
  if (!fs::is_directory(parent, ec)) {
    error = "cannot write the bundle " + bundlePath + ": " + parent.string() +
            " is not a folder; give --out a path in a folder you can write";
    return false;
  }
  // Creating a folder for real also catches read-only volumes and access lists, which mode bits do
  // not show. mkdtemp writes the unique name over the six X's, so it needs a string it may change,
  // and `probe` then holds the name to remove.
  std::string probe = (parent / ".qv-packager-probe-XXXXXX").string();
  if (!mkdtemp(probe.data())) {
    error = "cannot write the bundle " + bundlePath + ": the folder " + parent.string() +
            " cannot be written (" + strerror(errno) +
            "); give --out a path in a folder you can write";
    return false;
  }
  rmdir(probe.c_str());
  return true;
}

}  // namespace qv::packager
