// The launcher's share in going back by itself (launch/start_trial.h): a
// command line whose class path names files of an application version that
// is set aside on this machine runs the same files of the version a start
// runs instead, and the start of an application version is judged as the
// wrapper judges its own.
#pragma once

#include <string>
#include <vector>

#include "launch/start_watch.h"

namespace qv {

// `classPath` with every entry below a version folder of `appName` in
// `masterFolder` that no start may run moved to the same path below the
// newest version folder that may start (each move logged); entries are made
// absolute against the working folder first. An entry whose file the other
// version lacks stays as it is.
std::vector<std::string> ClassPathToStart(const std::vector<std::string>& classPath,
                                          const std::string& masterFolder,
                                          const std::string& appName, const StartWatch& watch);

// The version folder (a path) of `appName` in `masterFolder` that holds the
// first entry of `classPath`, or "": the version whose start is judged.
std::string VersionFolderOfClassPath(const std::vector<std::string>& classPath,
                                     const std::string& masterFolder, const std::string& appName);

}  // namespace qv
