// The brisvane-bench command line: its grammar, the parsed result and the
// usage and help texts.
//
// Grammar: [--project-root PATH] <command> [command arguments]. The global
// option stands before the command word; each command's own arguments stand
// after it. Long options may be abbreviated to any unambiguous prefix, and
// "--name=value" is accepted as well as "--name value". "-h"/"--help" at any
// level prints that level's help. "--" makes every later word positional.
#ifndef BRISVANE_CLI_ARGS_H_
#define BRISVANE_CLI_ARGS_H_

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisvane {

// One parsed command line.
struct ParsedArgs {
  std::optional<std::string> project_root;  // --project-root, if given
  std::string command;                      // one of the seven command words
  std::string evidence_command;             // "lift", "verify" or "report"; empty otherwise
  // By argument name as in the help: "run_dir", "methodology", "envelope".
  std::map<std::string, std::string> positionals;
  // Options by long name ("--output"): present when given or defaulted.
  std::map<std::string, std::string> options;
  // Flags by long name ("--json") that were given.
  std::set<std::string> flags;

  // REQUIRES: |name| is a positional argument of the parsed command (the
  // parser guarantees they are all present). Throws std::out_of_range else.
  const std::string& positional(const std::string& name) const;
  std::optional<std::string> option(const std::string& name) const;
  bool flag(const std::string& name) const;
};

// Every command handler: the parsed command line in, the exit status out.
using CommandHandler = int (*)(const ParsedArgs&);

// The command line ends the process without running a command: help was
// asked for (status 0, text for standard output) or it does not parse
// (status 2, usage line and error for standard error).
class CommandLineExit : public std::runtime_error {
 public:
  CommandLineExit(int status, std::string out, std::string err)
      : std::runtime_error(status == 0 ? "help requested" : err),
        status_(status), out_(std::move(out)), err_(std::move(err)) {}
  int status() const { return status_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  int status_;
  std::string out_;
  std::string err_;
};

// The seven command words in their help order.
const std::vector<std::string>& command_words();

// The handler of |command|, one of command_words(): read from the same
// table as the grammar, so a command cannot parse without a handler.
// nullptr for any other word.
CommandHandler command_handler(const std::string& command);

// Parses |args| (the process's arguments without the program name). Throws
// CommandLineExit for help and for parse errors; never anything else.
ParsedArgs parse_command_line(const std::vector<std::string>& args);

// The help text of the top level ("brisvane-bench -h").
std::string top_level_help();

}  // namespace brisvane

#endif  // BRISVANE_CLI_ARGS_H_
