// Which JVM options leave no use for the application's class data
// (runtime/app_class_data.h): options that choose class data themselves,
// class paths the JVM shares nothing with, and options under which the JVM
// cannot map an archive made with compressed pointers (no compressed
// pointers, ZGC, a heap beyond 31 GiB, another object alignment). Such an
// archive would only take the place of the runtime's own.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv {

// Why `jvmOptions` leave no use for the application's class data, or
// std::nullopt. The options are read in the JVM's order: the environment's
// JAVA_TOOL_OPTIONS and JDK_JAVA_OPTIONS first, then `jvmOptions`, a later
// option winning over an earlier one. No file, no log.
std::optional<std::string> ClassDataOptionsRefuse(const std::vector<std::string>& jvmOptions);

}  // namespace qv
