// packager: the tool for people who package an application.
#include <cstdio>
#include <cstring>
#include <vector>

#include "packager/commands/command.h"
#include "packager/support/tool_paths.h"

namespace qv::packager {

namespace {

// Made on the first call, so RegisterCommand also works during static initialization, before main
// and in whatever order the source files are initialized.
std::vector<Command>& Commands() {
  static std::vector<Command> commands;
  return commands;
}

void PrintHelp(FILE* out) {
  fprintf(out, "usage: packager COMMAND [ARGS...]\n\ncommands:\n");
  for (const Command& c : Commands()) fprintf(out, "  %-10s %s\n", c.name, c.summary);
  fprintf(out,
          "\n'packager COMMAND --help' shows a command's arguments;\n"
          "'packager --version' the tool's version.\n");
}

}  // namespace

// Commands are listed and searched in the order they were registered, so of two with the same name
// the first one runs.
bool RegisterCommand(const Command& command) {
  Commands().push_back(command);
  return true;
}

}  // namespace qv::packager

int main(int argc, char** argv) {
  using namespace qv::packager;
  if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    // Help that was asked for goes to stdout with status 0; a call without arguments is a usage
    // error, with stderr and status 2.
    PrintHelp(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0) {
    printf("packager (Quvelta) %s\n", ToolVersion());
    return 0;
  }
  for (const Command& c : Commands()) {
    if (strcmp(c.name, argv[1]) != 0) continue;
    if (argc >= 3 && (strcmp(argv[2], "--help") == 0 || strcmp(argv[2], "-h") == 0)) {
      printf("usage: %s\n", c.usage);
      return 0;
    }
    // Shifted by one, so "packager x y" calls run with a count of 2 and "x" as argv[0].
    return c.run(argc - 1, argv + 1);
  }
  fprintf(stderr, "packager: unknown command '%s'\n", argv[1]);
  PrintHelp(stderr);
  return 2;
}
