/*
 * Checks that a path is a bundle, then loads its executable into the process; either failure is
 * only logged and returns normally.
 */
#include "launch/bundle_loader.h"

#include <cstdio>

#include "common/log.h"
#include "platform/bundle.h"
#include "platform/system_log.h"

namespace qv {

void BundleLoader(const std::string& bundlePath) {
  LogLine("[BundleLoader] Creating jre path URL for path %s\n", bundlePath.c_str());
  // The bundle is addressed as a directory URL.
  std::string url = "file://" + bundlePath;
  if (url.back() != '/') url += '/';
  LogLine("[BundleLoader] Created NSURL\n");
  platform::SystemLogF("[BundleLoader] URL is %s\n", url.c_str());

  if (!platform::IsBundle(bundlePath)) {
    LogLine("[BundleLoader] Bundle is null?");
  } else {
    LogLine("[BundleLoader] Created Bundle\n");
    std::string error;
    if (!platform::LoadBundleExecutable(bundlePath, error)) {
      platform::SystemLogF("[BundleLoader] %s", error.c_str());
      LogLine("[BundleLoader] Could not load JRE bundle!");
    } else {
      LogLine("[BundleLoader] Bundle Loaded OK\n");
    }
  }
  // Reached on failure too, so buffered output is out before the caller goes on.
  fflush(stderr);
  fflush(stdout);
}

}  // namespace qv
