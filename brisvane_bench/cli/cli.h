// The command-line front end: parse one command, run its handler, return the
// handler's result as the process exit status.
#ifndef BRISVANE_CLI_CLI_H_
#define BRISVANE_CLI_CLI_H_

#include <string>
#include <vector>

#include "brisvane_bench/cli/args.h"

namespace brisvane {

struct CommandEntry {
  const char* command;
  CommandHandler handler;
};

// The seven commands with their handlers, as the parser's table holds them.
const std::vector<CommandEntry>& command_table();

// Parses |args| (without the program name) and runs the chosen handler.
// Help prints on standard output and returns 0; a parse error prints the
// usage line and the error on standard error and returns 2. A failure the
// handler does not turn into a status returns 1 with its description on
// standard error.
int cli_main(const std::vector<std::string>& args);

// cli_main() of the process's arguments without argv[0].
int cli_main(int argc, char** argv);

}  // namespace brisvane

#endif  // BRISVANE_CLI_CLI_H_
