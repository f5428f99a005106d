// The developer test switches of the wrapper's command line and the splash
// demonstration. Private to wrapper/.
#pragma once

#include <string>

namespace qv::wrapper {

// "--marbletalk-extracttest": unpacks "test.p2.l2" of the working directory
// into "/tmp/test", verified with the built-in test key. Returns 0. A
// "/tmp/test" that is a link, not a folder, or another user's is refused
// (logged and said) and the process ends with status 1.
int RunExtractTest();

// "--marbletalk-downloadtest2 URL": downloads and extracts an archive into
// "/tmp" and says whether that worked. Returns 0.
int RunDownloadAndExtractTest(const std::string& url);

// "--marbletalk-downloadtest URL": downloads into "deleteme.tmp" of the
// working directory. Returns 0.
int RunDownloadTest(const std::string& url);

// "-TESTSPLASH": shows the splash with "mt_logo.png" of the working
// directory with the stripes, hides and cleans it up, then shows a new one
// with a bar from 0 to 100; ends the process with status 1. Runs on the
// worker thread.
[[noreturn]] void RunSplashDemonstration();

// A menu title used as a format with the bundle name as its one argument:
// the first "%@" becomes the name and "%%" a "%"; anything else, a title
// without a placeholder included, stays as it is.
std::string FormatMenuTitle(const std::string& title, const std::string& bundleName);

}  // namespace qv::wrapper
