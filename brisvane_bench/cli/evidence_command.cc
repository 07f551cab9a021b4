#include "brisvane_bench/cli/commands.h"

namespace brisvane {

int run_evidence_command(const ParsedArgs&) { return command_not_available("evidence"); }

}  // namespace brisvane
