// The handlers of the commands other than quick (see quick_command.h). Each
// takes the parsed command line and returns the process exit status.
#ifndef BRISVANE_CLI_COMMANDS_H_
#define BRISVANE_CLI_COMMANDS_H_

#include <string>

#include "brisvane_bench/cli/args.h"

namespace brisvane {

// Prints the hardware section as indented JSON, non-ASCII escaped. Always 0.
int run_probe_command(const ParsedArgs& args);

// 0 no problems, 1 problems found.
int run_doctor_command(const ParsedArgs& args);
// 0, or 2 on a manifest error.
int run_run_command(const ParsedArgs& args);
// 0 valid, 1 invalid, 2 unreadable.
int run_validate_command(const ParsedArgs& args);
// lift, verify or report: 0, 1 refused or invalid, 2 unusable input.
int run_evidence_command(const ParsedArgs& args);
// 0, 1 refused locally, 2 confirmation needed, 4 failed, 5 failed but
// retryable.
int run_upload_command(const ParsedArgs& args);

// Prints |line| and a line feed on standard output, flushed at once so it
// keeps its place among messages on standard error.
void say(const std::string& line);

// Prints "<command> is not available in this build." on standard error and
// returns 1: the answer of a command whose implementation is not linked in.
int command_not_available(const char* command);

}  // namespace brisvane

#endif  // BRISVANE_CLI_COMMANDS_H_
