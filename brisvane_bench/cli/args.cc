// A small table-driven parser in the manner of Python's argparse: one table
// describes every command (name, help, arguments and handler), and usage,
// help, errors and dispatch are all derived from it.
#include "brisvane_bench/cli/args.h"

#include <algorithm>

#include "brisvane_bench/cli/commands.h"
#include "brisvane_bench/cli/quick_command.h"
#include "brisvane_bench/upload/upload.h"

namespace brisvane {
namespace {

// The program name heads every usage line and prog string and names the root command; each
// sub-level appends its command word to it.
constexpr const char* kProgram = "brisvane-bench";

// One argument of a command. Positional names are bare and all of them are required. Flag and
// option names carry the leading "--", which metavar strips, and are matched by exact name or by a
// unique prefix.
struct Argument {
  enum Kind { kPositional, kFlag, kOption };
  std::string name;  // "run_dir" or "--output"
  Kind kind;
  std::string help;
  // Checked only for options. Positionals are required whatever this says, and flags never are.
  bool required = false;
  // Seeded into ParsedArgs::options before the words of its level are read, so a given value
  // replaces it and option() reports it even when it was not given.
  std::optional<std::string> default_value = std::nullopt;
};

// A node of the grammar tree: the root, the seven commands, and evidence's three sub-commands,
// which have no handler of their own.
struct Command {
  std::string name;
  std::string help;
  std::vector<Argument> arguments;
  std::vector<Command> subcommands;  // when non-empty, one is required
  CommandHandler handler = nullptr;  // the top-level commands' only
};

// These builders leave required false and no default; only option() can set them.
Argument positional(std::string name, std::string help) {
  return {std::move(name), Argument::kPositional, std::move(help)};
}
Argument flag(std::string name, std::string help) {
  return {std::move(name), Argument::kFlag, std::move(help)};
}
Argument option(std::string name, std::string help, bool required = false,
                std::optional<std::string> default_value = std::nullopt) {
  return {std::move(name), Argument::kOption, std::move(help), required, std::move(default_value)};
}

// Evidence has no arguments of its own. Its sub-command word is required and is stored as
// ParsedArgs::evidence_command, with the sub-command's arguments in the shared positionals,
// options and flags.
Command evidence_command() {
  return {"evidence",
          "Lift historical runs into evidence envelope v1 (read-only) and verify envelopes.",
          {},
          {{"lift", "Print the envelope for a run directory.",
            {positional("run_dir", "A standard-ai-v0.1 or research-v2 run directory."),
             flag("--upload-safe", "Emit the allowlisted, privacy-scanned representation (fails closed)."),
             option("--output", "Write here instead of stdout (never inside the run)."),
             option("--research-root", "Research root holding result-reviews.json (default: auto-detected).")},
            {}},
           {"verify", "Verify an envelope against its source run.",
            {positional("envelope", "Envelope JSON file."),
             positional("run_dir", "The run directory it was lifted from."),
             option("--research-root",
                    "Research root holding result-reviews.json, if the envelope references it.")},
            {}},
           {"report",
            "Render a Quick upload-safe envelope as a self-contained HTML page (developer preview).",
            {positional("envelope", "An envelope.upload-safe.json from a Quick run."),
             option("--output", "HTML file to write (never inside a run directory).", true)},
            {}}},
          run_evidence_command};
}

// The whole grammar, built once on first use and kept for the process, so references and c_str
// pointers into it stay valid. The order of the commands here is the order of help, of choices()
// and of command_words(). --project-root must stay the only top-level argument, because store()
// writes every value given at depth 0 into project_root.
const Command& grammar() {
  static const Command root{
      kProgram,
      "Hardware-aware benchmark for running large language models locally.",
      {option("--project-root",
              "Path to the brisvane-vesk project root (default: current directory).")},
      {{"doctor", "Check the local environment for benchmarking readiness.", {}, {}, run_doctor_command},
       {"probe", "Print detected hardware/system facts as JSON.", {}, {}, run_probe_command},
       {"run", "Run a methodology manifest.",
        {positional("methodology", "Methodology id, e.g. standard-ai-v0.1"),
         option("--model-class", "Run only this model class instead of every class in the methodology.")},
        {},
        run_run_command},
       {"validate", "Validate a result.json against the schema.",
        {positional("result_json", "Path to a result.json file.")}, {}, run_validate_command},
       evidence_command(),
       {"quick",
        "Detect hardware, plan, acquire verified artifacts, benchmark, classify and seal (Quick v1).",
        {option("--cache-dir", "Artifact cache (default: per-user OS cache dir)."),
         option("--runs-dir", "Where run evidence is written (default: per-user data dir)."),
         flag("--offline", "Use only the verified artifact cache."),
         flag("--json", "Print a machine-readable summary."),
         flag("--progress", "Report stages as JSON lines on stderr (for the desktop app).")},
        {},
        run_quick_command},
       {"upload",
        "Upload one Quick run's upload-safe result to Brisvane (explicit; checks locally first).",
        {positional("run_dir", "A Quick run directory (contains envelope.upload-safe.json)."),
         option("--server", "Brisvane origin (https only).", false, upload::DEFAULT_SERVER),
         flag("--yes", "Skip the confirmation prompt."),
         flag("--resend", "Send again even if a receipt exists (idempotent)."),
         flag("--delete", "Delete this run's uploaded result (uses the saved receipt).")},
        {},
        run_upload_command}}};
  return root;
}

// Drops the first two characters and upper-cases the rest, with hyphens turned into underscores:
// "--research-root" gives RESEARCH_ROOT. Only flag and option names, which begin with "--", reach
// it.
std::string metavar(const Argument& a) {
  std::string out = a.name.substr(2);
  for (char& c : out) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The braced, comma-separated sub-command names, e.g. "{lift,verify,report}". A size above 1 means
// a name already follows the opening brace, so a comma is needed.
std::string choices(const Command& cmd) {
  std::string out = "{";
  for (const Command& sub : cmd.subcommands) out += (out.size() > 1 ? "," : "") + sub.name;
  return out + "}";
}

// Flags and options come first in table order, with required options shown without brackets, then
// positionals, then the sub-command choices. For evidence report this gives "usage: brisvane-bench
// evidence report [-h] --output OUTPUT envelope".
std::string usage(const Command& cmd, const std::string& prog) {
  std::string out = "usage: " + prog + " [-h]";
  for (const Argument& a : cmd.arguments) {
    if (a.kind == Argument::kFlag) out += " [" + a.name + "]";
    if (a.kind == Argument::kOption) {
      std::string text = a.name + " " + metavar(a);
      out += a.required ? " " + text : " [" + text + "]";
    }
  }
  for (const Argument& a : cmd.arguments) {
    if (a.kind == Argument::kPositional) out += " " + a.name;
  }
  if (!cmd.subcommands.empty()) out += " " + choices(cmd) + " ...";
  return out + "\n";
}

// One help entry: the invocation, then the help text from column 24 (on the
// next line when the invocation is too wide).
std::string entry(const std::string& invocation, const std::string& help, int indent = 2) {
  std::string out(static_cast<size_t>(indent), ' ');
  out += invocation;
  // An entry without help, such as the choices line, ends right after its invocation.
  if (help.empty()) return out + "\n";
  // The indented invocation plus a two-space gap must fit before column 24. "  -h, --help" is 12
  // wide and is padded with 12 spaces, while "  --project-root PROJECT_ROOT" is 29 wide and moves
  // its help to the next line.
  if (out.size() + 2 > 24) return out + "\n" + std::string(24, ' ') + help + "\n";
  return out + std::string(24 - out.size(), ' ') + help + "\n";
}

// The text is the usage line and the command's help, then a positional section, then options. The
// positional section appears only when there are positionals or sub-commands; sub-commands are
// listed under the choices line, indented by four. Options always begin with -h, --help.
std::string help_text(const Command& cmd, const std::string& prog) {
  std::string out = usage(cmd, prog) + "\n" + cmd.help + "\n";
  std::string positionals;
  for (const Argument& a : cmd.arguments) {
    if (a.kind == Argument::kPositional) positionals += entry(a.name, a.help);
  }
  if (!cmd.subcommands.empty()) {
    positionals += entry(choices(cmd), "");
    for (const Command& sub : cmd.subcommands) positionals += entry(sub.name, sub.help, 4);
  }
  if (!positionals.empty()) out += "\npositional arguments:\n" + positionals;
  out += "\noptions:\n" + entry("-h, --help", "show this help message and exit");
  for (const Argument& a : cmd.arguments) {
    if (a.kind == Argument::kFlag) out += entry(a.name, a.help);
    if (a.kind == Argument::kOption) out += entry(a.name + " " + metavar(a), a.help);
  }
  return out;
}

// Every parse error ends here with status 2, nothing for standard output, and the usage line plus
// "prog: error: message" for standard error. noreturn lets callers carry on as if it never
// returned.
[[noreturn]] void fail(const Command& cmd, const std::string& prog, const std::string& message) {
  throw CommandLineExit(2, "", usage(cmd, prog) + prog + ": error: " + message + "\n");
}

// Puts |separator| only between items; an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

// The option that |given| names at this level: an exact name, else the only
// option it is a prefix of. nullptr for --help; throws when ambiguous.
const Argument* resolve_option(const Command& cmd, const std::string& prog, const std::string& given,
                               bool* is_help, bool* unknown) {
  // --help is a candidate like any long name, so its prefixes such as "--he" ask for help too, and
  // it counts when checking for ambiguity.
  std::vector<std::string> names = {"--help"};
  for (const Argument& a : cmd.arguments) {
    if (a.kind != Argument::kPositional) names.push_back(a.name);
  }
  std::vector<std::string> matches;
  for (const std::string& name : names) {
    // An exact name wins even when it is also a prefix of a longer name.
    if (name == given) {
      matches = {name};
      break;
    }
    // compare is non-zero when |given| is longer than |name|, so only true prefixes match.
    if (name.compare(0, given.size(), given) == 0) matches.push_back(name);
  }
  *is_help = false;
  *unknown = matches.empty();
  if (matches.empty()) return nullptr;
  if (matches.size() > 1) {
    fail(cmd, prog, "ambiguous option: " + given + " could match " + join(matches, ", "));
  }
  if (matches[0] == "--help") {
    *is_help = true;
    return nullptr;
  }
  for (const Argument& a : cmd.arguments) {
    if (a.name == matches[0]) return &a;
  }
  return nullptr;
}

// The level being parsed. prog grows with each command word, e.g. "brisvane-bench evidence lift",
// and appears in that level's usage and errors.
struct Level {
  const Command& cmd;
  std::string prog;
  size_t depth;  // 0 for the top level, 1 for a command, 2 for evidence's
};

// Depth 0 picks the command. Depth 1 can only be evidence's sub-command, since evidence is the
// only command with sub-commands.
void store_subcommand(ParsedArgs& out, size_t depth, const std::string& name) {
  if (depth == 0) out.command = name;
  else out.evidence_command = name;
}

// At depth 0 the value goes to project_root whatever |a| is. Below that, options are keyed by long
// name, and a repeated option keeps its last value.
void store(ParsedArgs& out, size_t depth, const Argument& a, const std::string& value) {
  if (depth == 0) out.project_root = value;
  else out.options[a.name] = value;
}

// Declared ahead because parse_level and enter_subcommand call each other.
void parse_level(const Level& level, const std::vector<std::string>& args, size_t i, ParsedArgs& out);

// Handles one option word at args[i]; returns the index of the next word.
size_t parse_option(const Level& level, const std::vector<std::string>& args, size_t i,
                    ParsedArgs& out, std::vector<std::string>& unrecognized) {
  const std::string& word = args[i];
  // Only the exact word "-h" is the short help; any other single-dash word is unrecognized.
  if (word == "-h") throw CommandLineExit(0, help_text(level.cmd, level.prog), "");
  if (word.compare(0, 2, "--") != 0) {
    unrecognized.push_back(word);
    return i + 1;
  }
  // The value after the first "=" keeps any later "=", so "--output=a=b" stores "a=b". Without
  // "=", substr takes the whole word as the name.
  size_t eq = word.find('=');
  std::string name = word.substr(0, eq);
  bool is_help = false, unknown = false;
  const Argument* a = resolve_option(level.cmd, level.prog, name, &is_help, &unknown);
  if (is_help) throw CommandLineExit(0, help_text(level.cmd, level.prog), "");
  if (unknown) {
    unrecognized.push_back(word);
    return i + 1;
  }
  if (a->kind == Argument::kFlag) {
    // A flag takes no value, so "--json=1" is an error rather than a value being silently dropped.
    if (eq != std::string::npos) {
      fail(level.cmd, level.prog,
           "argument " + a->name + ": ignored explicit argument '" + word.substr(eq + 1) + "'");
    }
    // The canonical name is stored, so "--off" records "--offline".
    out.flags.insert(a->name);
    return i + 1;
  }
  if (eq != std::string::npos) {
    store(out, level.depth, *a, word.substr(eq + 1));
    return i + 1;
  }
  // The next word must exist and must not look like an option. A lone "-" is accepted as a value,
  // but a longer value starting with "-" must be written as "--name=-value".
  if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
    fail(level.cmd, level.prog, "argument " + a->name + ": expected one argument");
  }
  store(out, level.depth, *a, args[i + 1]);
  // Skips both the option and its value.
  return i + 2;
}

// Parses the rest of the words as the sub-command named by args[i]; an
// unknown name is a parse error.
void enter_subcommand(const Level& level, const std::vector<std::string>& args, size_t i,
                      ParsedArgs& out) {
  // Sub-command words must match exactly; unlike options, no prefix is accepted.
  const Command& cmd = level.cmd;
  for (const Command& sub : cmd.subcommands) {
    if (sub.name != args[i]) continue;
    store_subcommand(out, level.depth, sub.name);
    // The rest of the words are parsed at the next level into the same |out|. Returning here ends
    // the caller's loop.
    parse_level({sub, level.prog + " " + sub.name, level.depth + 1}, args, i + 1, out);
    return;
  }
  std::vector<std::string> quoted;
  for (const Command& sub : cmd.subcommands) quoted.push_back("'" + sub.name + "'");
  // For example "brisvane-bench x" fails with "argument command: invalid choice: 'x' (choose from
  // 'doctor', 'probe', ...)".
  fail(cmd, level.prog, std::string("argument ") + (level.depth == 0 ? "command" : "evidence_command") +
                            ": invalid choice: '" + args[i] + "' (choose from " + join(quoted, ", ") + ")");
}

// Missing names are listed in table order (positionals and required options), with the sub-command
// placeholder last. Any missing name fails the parse.
void check_required(const Level& level, const ParsedArgs& out, bool entered_subcommand) {
  std::vector<std::string> missing;
  for (const Argument& a : level.cmd.arguments) {
    if (a.kind == Argument::kPositional && out.positionals.count(a.name) == 0) missing.push_back(a.name);
    if (a.kind == Argument::kOption && a.required && out.options.count(a.name) == 0) missing.push_back(a.name);
  }
  // A level with sub-commands needs one, so a bare "brisvane-bench" or "brisvane-bench evidence"
  // fails here.
  if (!level.cmd.subcommands.empty() && !entered_subcommand) {
    missing.push_back(level.depth == 0 ? "command" : "evidence_command");
  }
  if (!missing.empty()) {
    fail(level.cmd, level.prog, "the following arguments are required: " + join(missing, ", "));
  }
}

// Parses the words from |i| on at one level. Everything after a sub-command
// word belongs to that sub-command, which is why the global option must come
// before the command.
void parse_level(const Level& level, const std::vector<std::string>& args, size_t i, ParsedArgs& out) {
  // Defaults go in first so that a value given on the command line overwrites them.
  for (const Argument& a : level.cmd.arguments) {
    if (a.default_value) out.options[a.name] = *a.default_value;
  }
  std::vector<std::string> unrecognized;
  bool only_positionals = false;
  bool entered = false;
  // Once a sub-command is entered, its level has consumed every remaining word, so this level
  // stops.
  while (i < args.size() && !entered) {
    const std::string& word = args[i];
    // After "--" every word is a positional or a command word, even one starting with "-".
    if (!only_positionals && word == "--") {
      only_positionals = true;
      ++i;
    } else if (!only_positionals && word.size() > 1 && word[0] == '-') {
      i = parse_option(level, args, i, out, unrecognized);
    } else {
      // The first positional of the table not yet filled takes the word: "evidence verify a.json
      // run" sets envelope, then run_dir.
      auto next = std::find_if(level.cmd.arguments.begin(), level.cmd.arguments.end(), [&](const Argument& a) {
        return a.kind == Argument::kPositional && out.positionals.count(a.name) == 0;
      });
      if (next != level.cmd.arguments.end()) {
        out.positionals[next->name] = word;
      } else if (!level.cmd.subcommands.empty()) {
        enter_subcommand(level, args, i, out);
        entered = true;
      } else {
        unrecognized.push_back(word);
      }
      ++i;
    }
  }
  // Missing arguments are reported before unrecognized words. Both checks run only after any
  // sub-command level has finished its own, so a deeper error is reported first.
  check_required(level, out, entered);
  if (!unrecognized.empty()) {
    fail(level.cmd, level.prog, "unrecognized arguments: " + join(unrecognized, " "));
  }
}

}  // namespace

const std::string& ParsedArgs::positional(const std::string& name) const {
  return positionals.at(name);
}

std::optional<std::string> ParsedArgs::option(const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

bool ParsedArgs::flag(const std::string& name) const { return flags.count(name) > 0; }

// Built once from the grammar in help order. The static vector never changes, so command_table in
// cli.cc can keep c_str pointers into it.
const std::vector<std::string>& command_words() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    for (const Command& c : grammar().subcommands) out.push_back(c.name);
    return out;
  }();
  return words;
}

// A linear scan of the top-level commands by exact name. Evidence's sub-command words are not
// found here and give nullptr.
CommandHandler command_handler(const std::string& command) {
  for (const Command& c : grammar().subcommands) {
    if (c.name == command) return c.handler;
  }
  return nullptr;
}

// Parsing starts at the first word, with the root command, depth 0 and the program name as prog.
ParsedArgs parse_command_line(const std::vector<std::string>& args) {
  ParsedArgs out;
  parse_level({grammar(), kProgram, 0}, args, 0, out);
  return out;
}

std::string top_level_help() { return help_text(grammar(), kProgram); }

}  // namespace brisvane
