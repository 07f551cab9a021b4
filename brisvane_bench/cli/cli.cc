/*
 * Runs one command line. parse_command_line picks the command, the handler taken from the same
 * grammar table runs, and its return value becomes the status. A CommandLineExit prints its out
 * and err texts and returns its status. Any other std::exception from parsing or from the handler
 * returns 1 with its message.
 */
#include "brisvane_bench/cli/cli.h"

#include <cstdio>
#include <exception>


namespace brisvane {

const std::vector<CommandEntry>& command_table() {
  // Each row's c_str pointer stays valid because command_words() returns a static vector that is
  // never changed.
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> out;
    for (const std::string& word : command_words()) {
      out.push_back({word.c_str(), command_handler(word)});
    }
    return out;
  }();
  return table;
}

int cli_main(const std::vector<std::string>& args) {
  try {
    ParsedArgs parsed = parse_command_line(args);
    // The parser only accepts words of the table, each of which has a row
    // with its handler.
    return command_handler(parsed.command)(parsed);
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
