// The packaging tool's subcommands. Each lives in its own cmd_<name>.cpp
// and registers itself with QV_PACKAGER_COMMAND; main dispatches by name.
#pragma once

namespace qv::packager {

struct Command {
  const char* name;
  // The help text: the synopsis ("packager hash FILE..."), then, after a
  // blank line, what each input is, the defaults and an example.
  const char* usage;
  const char* summary;                // one line for --help
  int (*run)(int argc, char** argv);  // argv[0] is the subcommand's name
};

// Registration happens before main; the list is read only afterwards.
bool RegisterCommand(const Command& command);

}  // namespace qv::packager

#define QV_PACKAGER_COMMAND(id, ...) \
  static const bool kRegistered_##id = ::qv::packager::RegisterCommand({__VA_ARGS__})
