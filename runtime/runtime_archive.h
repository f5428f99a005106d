// Whether an installed runtime's own class-data sharing archive can stay.
//
// A runtime made by jlink with --generate-cds-archive carries the archive
// its JVM maps at every start (lib/server/classes.jsa); regenerating it
// with `java -Xshare:dump` takes most of a second on one core. The install
// asks the runtime's JVM whether it accepts the archive it has, which costs
// a few tens of milliseconds, and dumps only when it does not.
#pragma once

#include <string>

namespace qv {

// True when the JVM of `java` (a runtime's bin/java) accepts its default
// class-data archive: it is run as
//   java -XX:-UsePerfData -Xshare:on -XX:+VerifySharedSpaces
//        -XX:+PrintSharedArchiveAndExit
// which maps nothing beyond the archive's checks (its header, the JVM build
// it was made by, the runtime's module image, the checksum of every region)
// and ends with status 0 only when all of them pass. A missing, truncated,
// corrupted or foreign archive, a JVM too old to know the options, a child
// that cannot start and one ended by a signal all give false. The child's
// input and output are /dev/null. Logs "[Extractor] Class-data archive
// accepted by <java>" or "... refused by <java> (<why>)". Blocks its caller
// until the child has ended, as the dump does.
bool RuntimeClassDataAccepted(const std::string& java);

}  // namespace qv
