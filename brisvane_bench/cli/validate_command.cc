#include "brisvane_bench/cli/commands.h"

namespace brisvane {

int run_validate_command(const ParsedArgs&) { return command_not_available("validate"); }

}  // namespace brisvane
