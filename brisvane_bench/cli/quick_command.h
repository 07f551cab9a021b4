// The quick command: detect, plan, acquire, benchmark, classify and seal.
#ifndef BRISVANE_CLI_QUICK_COMMAND_H_
#define BRISVANE_CLI_QUICK_COMMAND_H_

#include "brisvane_bench/cli/args.h"

namespace brisvane {

// Runs one Quick run with the options of |args| (--cache-dir, --runs-dir,
// --offline, --json, --progress). Returns 0 when the upload-safe form was
// written, 3 when the privacy check refused it.
int run_quick_command(const ParsedArgs& args);

}  // namespace brisvane

#endif  // BRISVANE_CLI_QUICK_COMMAND_H_
