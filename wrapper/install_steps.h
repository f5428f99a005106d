// The steps every install is made of, so that none of them ever leaves a
// partial version behind under a name a run may pick: one install at a time
// per master folder, temporary folders that a failed run removes, tail
// entries that must all arrive, and folders published only when whole.
// Private to wrapper/; everything runs on the worker thread.
#pragma once

#include <functional>
#include <string>

#include "wrapper/flow.h"

namespace qv::wrapper {

// Takes the master folder's install lock (waiting for a running install)
// and removes the temporary folders that interrupted installs left. True
// when the lock had to be waited for: what is installed may have changed,
// and the caller decides again. A lock that cannot be taken (a folder this
// run cannot write) is logged and the install goes on without it; a wait
// that times out ends the run with status 1.
bool BeginInstall(FlowState& flow);

// For a run that installs nothing: removes the temporary folders that
// interrupted installs left when no install runs at the moment (the lock
// is free), and never waits for one that does.
void RemoveLeftoversWhenIdle(const FlowState& flow);

// Ends the lock before the hand-over, so that the application a run starts
// does not hold up the installs of other runs.
void EndInstall();

// Records a temporary folder of this run: it is removed when the run ends
// with a failure (once the install lock is held).
void TrackTempFolder(const std::string& folder);

// A new temporary folder of this run, tracked as above; a folder that
// cannot be made ends the run with status 1 and "Unable to create <what>
// Temp folder (<reason>)".
std::string MakeInstallFolder(const char* what);

// Makes sure, before anything is extracted, that every tail entry the
// install will take (1 to 5, 6 for a runtime, 7 and 8 for an application)
// stands whole in the tail, so that a bundle cut short installs none of its
// components. Ends the run with status 1 and a line naming the first entry
// that is not whole; logs the entries found whole otherwise.
void RequireWholeTail(const FlowState& flow);

// The next tail entry, which the install needs, into `folder`. An entry
// that is missing (the tail ends early) or was not extracted whole ends the
// run with status 1 and a line naming it and what this run had already put
// in place; its own component is not renamed into place.
void ExtractRequiredEntry(FlowState& flow, const std::string& folder, int entry);

// RenameFolder(from, to) for a finished folder, which is then counted among
// what this run installed; a failure ends the run with status 1, leaving
// what was installed before in place.
void PublishFolder(const std::string& from, const std::string& to);

// The same for a readied runtime: `from` becomes `to` plus ".plugin",
// `renamed` runs, and the bundle gives `to` its name
// (Installation::PublishRuntime).
void PublishRuntimeFolder(const std::string& from, const std::string& to,
                          const std::function<void(const std::string& bundle)>& renamed);

}  // namespace qv::wrapper
