// The command-line front end.
#ifndef BRISVANE_CLI_CLI_H_
#define BRISVANE_CLI_CLI_H_

namespace brisvane {

// Parses one command and returns its handler's result as the exit status.
int cli_main(int argc, char** argv);

}  // namespace brisvane

#endif  // BRISVANE_CLI_CLI_H_
