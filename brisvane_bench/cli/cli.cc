#include "brisvane_bench/cli/cli.h"

#include <cstdio>
#include <exception>

#include "brisvane_bench/cli/commands.h"
#include "brisvane_bench/cli/quick_command.h"

namespace brisvane {

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = {
      {"doctor", run_doctor_command},     {"probe", run_probe_command},
      {"run", run_run_command},           {"validate", run_validate_command},
      {"evidence", run_evidence_command}, {"quick", run_quick_command},
      {"upload", run_upload_command},
  };
  return table;
}

int cli_main(const std::vector<std::string>& args) {
  try {
    ParsedArgs parsed = parse_command_line(args);
    for (const CommandEntry& entry : command_table()) {
      if (parsed.command == entry.command) return entry.handler(parsed);
    }
    std::fprintf(stderr, "brisvane-bench: no handler for command %s\n", parsed.command.c_str());
    return 1;
  } catch (const CommandLineExit& exit) {
    std::fputs(exit.out().c_str(), stdout);
    std::fputs(exit.err().c_str(), stderr);
    std::fflush(stdout);
    return exit.status();
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "brisvane-bench: error: %s\n", e.what());
    return 1;
  }
}

int cli_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return cli_main(args);
}

}  // namespace brisvane
