#include "wrapper/uninstall_switch.h"

#include <cstdio>

#include "common/helpers.h"
#include "config/tail.h"
#include "install/uninstall.h"

namespace qv::wrapper {

int RunUninstall(const std::string& programPath) {
  std::string folder = programPath.substr(0, programPath.find_last_of('/') + 1);
  std::shared_ptr<RingBuffer> tail = OpenTail(programPath, folder.empty() ? "." : folder);
  TailFields fields;
  if (tail) fields = ReadTailFields(*tail);
  const std::optional<std::string>& appName = fields.appName;
  if (!appName || appName->empty()) {
    printf("Uninstall: cannot read the application's name from %s; nothing was removed\n",
           programPath.c_str());
    return 1;
  }
  UninstallOptions options =
      UninstallOptionsForThisProcess(*appName, fields.installType.value_or(""));
  options.say = [](const std::string& line) { printf("Uninstall: %s\n", line.c_str()); };
  Status status = Uninstall(options);
  if (!status.ok()) {
    printf("Uninstall: %s is not removed whole: %s\n", appName->c_str(), status.message().c_str());
    return 1;
  }
  printf("Uninstall: %s is removed %s\n", appName->c_str(),
         options.allUsers ? "for all users" : "for this user");
  return 0;
}

}  // namespace qv::wrapper
