// What the packager is making when it is interrupted (Ctrl-C, SIGTERM,
// SIGHUP) is removed before it ends: its scratch folders and a bundle it is
// writing, so that an interrupted run leaves nothing behind and the next run
// is not refused by a half-made bundle.
//
// The signal handler only writes the signal's number to a pipe; a thread of
// its own reads it, removes what is registered (holding the registry's lock,
// so nothing is taken off the list meanwhile) and then ends the process with
// the same signal, as an uncaught one would.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/child_process.h"

namespace qv::packager {

// Adds `path` (a file or a folder) to what an interrupt removes. The first
// call installs the handlers.
void RemoveOnInterrupt(const std::string& path);

// mkdtemp(pattern), with the folder made added to the list at once (no
// interrupt in between can leave it behind). False with errno set when it
// cannot be made.
bool MakeFolderRemovedOnInterrupt(std::string& pattern);

// A child process (jlink, jdeps) that may write into what is removed: it is
// killed, and waited for until it has ended, before anything is removed.
// StartChildKilledOnInterrupt starts and lists it with no gap in which an
// interrupt could miss it; ChildEnded once it has ended (before it is
// reaped, so that an interrupt never kills another process of its number).
platform::Child StartChildKilledOnInterrupt(const platform::ChildOptions& options);
void ChildEnded(pid_t pid);

// Takes `path` off the list again: it is finished, or gone.
void KeepOnInterrupt(const std::string& path);

}  // namespace qv::packager
