// What "packager publish" and "packager rollout" share about the roll-out
// records of a site's release file.
#pragma once

#include "update/release_file.h"

namespace qv::packager {

// Once the application's offered version reaches every client, the pulled
// marks below it have done their work: every client takes that version
// over a pulled one, and a client that took a mark keeps it. They are
// dropped, so that the file goes back to the format that bundles from
// before roll-outs read.
void DropSettledPulls(update::Release& release);

}  // namespace qv::packager
