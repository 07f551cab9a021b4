#include "brisvane_bench/cli/quick_command.h"

#include "brisvane_bench/cli/commands.h"

namespace brisvane {

int run_quick_command(const ParsedArgs&) { return command_not_available("quick"); }

}  // namespace brisvane
