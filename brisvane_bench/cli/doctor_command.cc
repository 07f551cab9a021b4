#include "brisvane_bench/cli/commands.h"

namespace brisvane {

int run_doctor_command(const ParsedArgs&) { return command_not_available("doctor"); }

}  // namespace brisvane
