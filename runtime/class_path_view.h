// Class path views: JDK 17 neither archives nor maps the classes of a class
// path entry whose real path holds a character that a file URL escapes (a
// blank, as in "Application Support"), so such entries of the master
// folder's version folders reach the JVM through a view of their version
// folder: a folder only the user may enter, on a plain path, that mirrors
// the version folder with hard links (the same files, nothing copied). Used
// by the application's class data (runtime/app_class_data.h); the updater
// removes a version's view with the version.
//
// Called on the thread that launches; logs on "[ClassData] ..." lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv {

// The user's folder of class path views for the application of
// `masterFolder`: ~/Library/Caches/<the master folder's name>, a cache like
// the archives; "" when the user's home is not known.
std::string ClassPathViewFolder(const std::string& masterFolder);
// The same for the user whose home is `home`, by the master folder's name.
std::string ClassPathViewFolderIn(const std::string& home, const std::string& masterFolderName);

// The path in `viewFolder` (ClassPathViewFolder) of the view of the version
// folder `entry` of `masterFolder`, whether or not it has been made; "" when
// the folder cannot be examined or `viewFolder` is "". A running
// application's jars are mapped from there, not from its version folder.
std::string ClassPathViewOf(const std::string& viewFolder, const std::string& masterFolder,
                            const std::string& entry);

// The class path the JVM is to get for `classPath`: entries of version
// folders of `masterFolder` whose paths the JVM cannot take as they are
// lead through their view in `root` (ClassPathViewFolder), made or made
// again here when it is missing or off (its owner and mode, and each entry
// the same file as the version folder's); the rest stay. std::nullopt when
// no entry needs a view, or when a view cannot be had (another file system,
// a path that is not plain, a version folder that holds a security policy,
// which may grant permissions by the code's location): the start then goes
// on with the real paths, and only speed is lost. Logs each view it makes
// or removes, and why it gives none.
std::optional<std::vector<std::string>> ViewOfClassPath(const std::string& root,
                                                        const std::string& masterFolder,
                                                        const std::vector<std::string>& classPath);

}  // namespace qv
