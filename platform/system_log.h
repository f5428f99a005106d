// System log: the stand-in for the platform's NSLog.
//
// SystemLog writes one line "<date> <program>[<pid>:<tid>] <message>" to
// standard error and sends the message to syslog(3). Safe from any thread;
// a trailing "\n" in the message is not doubled.
#pragma once

#include <string_view>

namespace qv::platform {

void SystemLog(std::string_view message);

// printf-style form of SystemLog.
void SystemLogF(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qv::platform
