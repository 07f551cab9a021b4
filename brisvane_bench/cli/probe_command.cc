#include <cstdio>

#include "brisvane_bench/cli/commands.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/system/probe.h"

namespace brisvane {

int run_probe_command(const ParsedArgs&) {
  // Nothing is removed: the machine id is printed too (only Quick results
  // drop it).
  std::string text = write_pretty(probe_hardware(), /*ensure_ascii=*/true);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int command_not_available(const char* command) {
  std::fprintf(stderr, "brisvane-bench: %s is not available in this build.\n", command);
  return 1;
}

}  // namespace brisvane
