// Whether a run may rely on what a folder or a file of a master folder
// holds: who owns it and who else may change it. A folder or file whose
// owner is another ordinary user, or that others may write, could have been
// swapped by them; the run's own that earlier installs left open to group
// or others are tightened and then trusted.
//
// Failures come back as results; the tightening is logged as the "[ChMod]"
// line of the command it stands for, nothing else is.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>

namespace qv {

// Takes the write permission of group and others away from `path` when it
// is a folder (not a link) of this process's user that they may write, as
// earlier installs left their folders; logged as "[ChMod] Executing chmod
// go-w <path>". Anything else is left alone.
void TightenFolder(const std::string& path);

// Why the folder at `path` may not be run from, or std::nullopt when it
// may: it must be a real folder (not a link, not a file), owned by this
// process's user or by root (the account of an install for all users), and
// not writable by others. Own folders open to group or others are tightened
// (TightenFolder) and then accepted.
std::optional<std::string> UntrustedFolderReason(const std::string& path);

// Why a master folder may not be installed into or run from, or
// std::nullopt when it may: it must belong to this process's user or to
// root and be writable by nobody else. It may be reached through a link.
// An own folder open to group or others is tightened first.
std::optional<std::string> MasterFolderRefusal(const std::string& folder);

// Opens masterFolder/below... for reading when a run may rely on what it
// says: the master folder passes MasterFolderRefusal, every folder on the
// way UntrustedFolderReason, and the file (no link, no folder) belongs to
// this process's user or to root and group and others may not write it (an
// own file open to them is tightened first): the rules version folders
// follow. The descriptor (close-on-exec), or -1 with *refused empty when
// there is no such file and saying why otherwise. Nothing is logged but
// the tightening.
int OpenTrustedFile(const std::string& masterFolder, std::initializer_list<std::string> below,
                    std::string* refused);
// The first `limit` bytes of the open file `fd` from where it stands (fewer
// at its end or at a read error).
std::string ReadAtMost(int fd, size_t limit);

// The same as a FILE for reading (close with fclose), or nullptr.
FILE* OpenTrustedFileForReading(const std::string& masterFolder,
                                std::initializer_list<std::string> below, std::string* refused);

}  // namespace qv
