#include "brisvane_bench/cli/commands.h"

namespace brisvane {

int run_upload_command(const ParsedArgs&) { return command_not_available("upload"); }

}  // namespace brisvane
