#include "brisvane_bench/cli/commands.h"

namespace brisvane {

int run_run_command(const ParsedArgs&) { return command_not_available("run"); }

}  // namespace brisvane
