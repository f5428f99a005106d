// Preparing an installed private JRE as a runtime bundle, and the small
// locators the install flow uses on a bundle-layout JRE folder.
//
// A JRE arrives in the layout of a plug-in bundle: the runtime under
// Contents/Home (or Contents/Home/jre in a JDK bundle), and one entry in
// Contents/MacOS that is a link to the runtime's launcher library. After
// InitJREBundle the same runtime is reachable both as a plain folder (the
// bundle path without ".plugin", which PickFolder finds and whose bin/java
// is run) and as a loadable bundle whose Contents/Home links to that folder.
//
// Everything is done with direct file-system calls (no shell); each step is
// still logged as "[LNS] Running <the command line it stands for>", and a
// failed step adds "[LNS] Failed: ..." with the system's reason. No failure
// stops the preparation. Runs on the install flow's worker thread.
#pragma once

#include <string>

namespace qv {

// Prepares the bundle at bundlePath (a path ending in ".plugin") and returns
// the alias JRE folder: bundlePath without its last 7 characters. Moves the
// runtime home's visible entries into the alias folder, removes the home's
// hidden files and the home itself, makes the home a symbolic link to the
// alias folder, re-creates the Contents/MacOS entry as a link (its old
// target text, else lib/libnpjp2 or lib/jli/libjli of the alias folder with
// the platform's library suffix) and makes lib/jspawnhelper executable.
//
// A folder that holds a runtime home directly (bin/java with no Contents/Home,
// as a copied system runtime has) is given the bundle layout: its entries
// move into the alias folder, Contents/Home becomes the link, and
// Contents/MacOS gets one link, named after the library it points to.
//
// The runtime is put together inside the bundle and takes the alias
// folder's name only when whole and flushed to disk, in one swap with an
// alias folder left by an earlier install of the same version (which is
// then removed without following links): the alias folder, which runs
// pick, never holds part of a runtime. Without a runtime to move in, an
// existing alias folder stays.
//
// A bundle whose home is a link already is prepared: it is left as it is
// and the alias folder returned. A path of 7 characters or fewer has no
// alias folder: nothing is touched and "" is returned.
std::string InitJREBundle(const std::string& bundlePath);

// Makes every program of the runtime in `folder` runnable, as the archive
// format carries no modes: each regular file in a runtime home's bin/, and
// its lib/jexec and lib/jspawnhelper when present, gets mode 0755. The homes
// looked at are folder/Contents/Home and folder/Contents/Home/jre (a bundle,
// or a JDK bundle) when they hold a bin/ folder, and `folder` itself when it
// holds bin/java next to lib/ (a runtime home without the bundle layout);
// every one found is done. Symbolic links are never followed, neither on the
// way to a home nor at a program's name, and are left as they are. Each home
// is logged as "[ChMod] Executing chmod 755 <its programs>"; a change that
// fails adds "[ChMod] Failed: <path>: <reason>" and the others go on. Call
// it while the runtime is still in its temporary folder.
void MakeRuntimeProgramsExecutable(const std::string& folder);

// jreFolder/Contents/Home/bin/java after setting its mode to 0755 (on failure
// the LogError line "Error setting java to executable!"). The path is
// returned in either case.
std::string LocateJava(const std::string& jreFolder);

// jreFolder/Contents/Home/bin/unpack200 after setting its mode to 0755 (on
// failure the LogError line "Error setting unpack200 to executable!", which
// is expected before the JRE archive has been extracted). The three
// "[Locating UP200]" lines go to standard output only. The path is returned
// in either case.
std::string LocateUnpack200(const std::string& jreFolder);

// When overridePath exists, it replaces jreFolder/lib/security/cacerts. The
// new store is copied beside the old one first and renamed over it, so a
// failed copy leaves the old store in place. Without an override file only
// the log line "[Extractor] Override CACerts does not exist." is written.
void OverrideCACerts(const std::string& overridePath, const std::string& jreFolder);

}  // namespace qv
