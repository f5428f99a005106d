#include "runtime/runtime_archive.h"

#include <cstring>

#include "common/log.h"
#include "platform/child_process.h"

namespace qv {

bool RuntimeClassDataAccepted(const std::string& java) {
  // -Xshare:on turns a refused archive into a failed start instead of a
  // start without sharing; the checksums are only compared when asked for,
  // and a corrupted region would otherwise pass the header checks.
  platform::ChildOptions check;
  check.args = {java, "-XX:-UsePerfData", "-Xshare:on", "-XX:+VerifySharedSpaces",
                "-XX:+PrintSharedArchiveAndExit"};
  // The check lists the archive's classes: nothing for the run log.
  check.input = check.output = check.errors = platform::ChildStream::kNull;
  platform::Child child = platform::StartChild(check);
  if (!child.started()) {
    LogLine("[Extractor] Class-data archive refused by %s (cannot run it: %s)\n", java.c_str(),
            strerror(child.error()));
    return false;
  }
  platform::ChildEnd end = platform::WaitForChild(child.pid());
  if (end.error != 0 || !end.exited) {
    LogLine("[Extractor] Class-data archive refused by %s (the check did not end normally)\n",
            java.c_str());
    return false;
  }
  if (end.exitStatus != 0) {
    LogLine("[Extractor] Class-data archive refused by %s (status %d)\n", java.c_str(),
            end.exitStatus);
    return false;
  }
  LogLine("[Extractor] Class-data archive accepted by %s\n", java.c_str());
  return true;
}

}  // namespace qv
