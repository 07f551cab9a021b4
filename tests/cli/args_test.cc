/*
 * Checks parse_command_line against tables of accepted, rejected and help command lines. Accepted
 * lines are compared through describe, a one-line rendering of the parse. Refusals and help
 * requests come back as a thrown CommandLineExit carrying an exit status and the out and err text:
 * status 2 with a usage line on err for errors, status 0 with the text on out for help. The last
 * test ties the handler table to the list of command words.
 */
#include <gtest/gtest.h>

#include "brisvane_bench/cli/args.h"
#include "brisvane_bench/cli/cli.h"
#include "brisvane_bench/upload/upload.h"

namespace brisvane {
namespace {

using Words = std::vector<std::string>;

// A compact view of a parse for table comparisons.
std::string describe(const ParsedArgs& a) {
  std::string out = a.command;
  if (!a.evidence_command.empty()) out += "/" + a.evidence_command;
  if (a.project_root) out += " root=" + *a.project_root;
  for (const auto& [k, v] : a.positionals) out += " " + k + "=" + v;
  // Options and flags print in container order; the expected strings list them sorted by name,
  // such as --cache-dir before --runs-dir, whatever order they were typed in.
  for (const auto& [k, v] : a.options) out += " " + k + "=" + v;
  for (const auto& f : a.flags) out += " " + f;
  return out;
}

// Long options accept a unique prefix (--proj, --js, --del, --out, --model for --model-class) and
// a value as the next word or after '='. upload fills --server with DEFAULT_SERVER when it is
// absent; '--' ends options so '-odd-dir' becomes a positional, and a lone '-' is an ordinary
// value.
TEST(ParseCommandLine, AcceptedCommandLines) {
  const std::vector<std::pair<Words, std::string>> cases = {
      {{"probe"}, "probe"},
      {{"doctor"}, "doctor"},
      {{"--project-root", "/p", "doctor"}, "doctor root=/p"},
      {{"--project-root=/p", "run", "standard-ai-v0.1"}, "run root=/p methodology=standard-ai-v0.1"},
      {{"--proj", "/p", "quick"}, "quick root=/p"},
      {{"run", "m", "--model-class", "small"}, "run methodology=m --model-class=small"},
      {{"run", "--model=tiny", "m"}, "run methodology=m --model-class=tiny"},
      {{"validate", "results/x/result.json"}, "validate result_json=results/x/result.json"},
      {{"evidence", "lift", "runs/a", "--upload-safe", "--out", "e.json"},
       "evidence/lift run_dir=runs/a --output=e.json --upload-safe"},
      {{"evidence", "lift", "runs/a", "--research-root", "r"}, "evidence/lift run_dir=runs/a --research-root=r"},
      {{"evidence", "verify", "env.json", "runs/a"}, "evidence/verify envelope=env.json run_dir=runs/a"},
      {{"evidence", "report", "env.json", "--output", "out.html"},
       "evidence/report envelope=env.json --output=out.html"},
      {{"quick", "--json", "--progress", "--offline", "--cache-dir", "c", "--runs-dir=r"},
       "quick --cache-dir=c --runs-dir=r --json --offline --progress"},
      {{"quick", "--js", "--prog", "--off"}, "quick --json --offline --progress"},
      {{"upload", "runs/a"}, "upload run_dir=runs/a --server=" + std::string(upload::DEFAULT_SERVER)},
      {{"upload", "--yes", "runs/a", "--server", "http://127.0.0.1:8080", "--resend", "--del"},
       "upload run_dir=runs/a --server=http://127.0.0.1:8080 --delete --resend --yes"},
      {{"upload", "--", "-odd-dir"}, "upload run_dir=-odd-dir --server=" + std::string(upload::DEFAULT_SERVER)},
      {{"evidence", "lift", "-", "--output", "-"}, "evidence/lift run_dir=- --output=-"},
      {{"quick", "--"}, "quick"},
      {{"upload", "d", "--re"}, "upload run_dir=d --server=" + std::string(upload::DEFAULT_SERVER) + " --resend"},
  };
  for (const auto& [words, expected] : cases) {
    try {
      EXPECT_EQ(describe(parse_command_line(words)), expected);
    } catch (const CommandLineExit& e) {
      // A refusal is reported with the expected parse and the parser's error text.
      ADD_FAILURE() << "rejected: " << expected << "\n" << e.err();
    }
  }
}

// Command names are not prefix-matched ('prob' fails), --project-root is refused after the
// command, flags take no '=' value, and words after '--' are positionals that may be surplus.
TEST(ParseCommandLine, RejectedCommandLinesEndWithStatusTwo) {
  const std::vector<std::pair<Words, std::string>> cases = {
      {{}, "brisvane-bench: error: the following arguments are required: command"},
      {{"bench"}, "brisvane-bench: error: argument command: invalid choice: 'bench' (choose from 'doctor', "
                  "'probe', 'run', 'validate', 'evidence', 'quick', 'upload')"},
      {{"prob"}, "invalid choice: 'prob'"},
      {{"quick", "--project-root", "/p"}, "brisvane-bench quick: error: unrecognized arguments: --project-root /p"},
      {{"probe", "--verbose"}, "brisvane-bench probe: error: unrecognized arguments: --verbose"},
      {{"probe", "-v"}, "unrecognized arguments: -v"},
      {{"probe", "extra"}, "unrecognized arguments: extra"},
      {{"run"}, "brisvane-bench run: error: the following arguments are required: methodology"},
      {{"validate"}, "the following arguments are required: result_json"},
      {{"evidence"}, "brisvane-bench evidence: error: the following arguments are required: evidence_command"},
      {{"evidence", "show"}, "argument evidence_command: invalid choice: 'show' (choose from 'lift', 'verify', 'report')"},
      {{"evidence", "verify", "env.json"}, "the following arguments are required: run_dir"},
      {{"evidence", "report", "env.json"},
       "brisvane-bench evidence report: error: the following arguments are required: --output"},
      {{"evidence", "report"}, "the following arguments are required: envelope, --output"},
      {{"evidence", "report", "e.json", "--output"}, "argument --output: expected one argument"},
      {{"run", "m", "--model-class", "--x"}, "argument --model-class: expected one argument"},
      {{"quick", "--json=yes"}, "argument --json: ignored explicit argument 'yes'"},
      {{"upload", "d", "--", "--yes"}, "unrecognized arguments: --yes"},
      {{"quick", "--", "--"}, "unrecognized arguments: --"},
      {{"--project-root"}, "argument --project-root: expected one argument"},
      {{"upload"}, "the following arguments are required: run_dir"},
  };
  for (const auto& [words, expected] : cases) {
    try {
      parse_command_line(words);
      ADD_FAILURE() << "accepted: " << expected;
    } catch (const CommandLineExit& e) {
      EXPECT_EQ(e.status(), 2);
      EXPECT_EQ(e.out(), "");
      // Errors start with the usage line, contain the message and end in a newline.
      EXPECT_EQ(e.err().rfind("usage: brisvane-bench", 0), 0u) << e.err();
      EXPECT_NE(e.err().find(expected), std::string::npos) << e.err();
      EXPECT_EQ(e.err().back(), '\n');
    }
  }
}

// Help wins wherever -h or a prefix of --help appears, even after an unknown option such as
// --bogus, and the top-level help includes each command's summary.
TEST(ParseCommandLine, HelpAtEveryLevel) {
  const std::vector<std::pair<Words, std::string>> cases = {
      {{"-h"}, "usage: brisvane-bench [-h] [--project-root PROJECT_ROOT] {doctor,probe,run,validate,evidence,quick,upload} ..."},
      {{"--help"}, "Print detected hardware/system facts as JSON."},
      {{"--he"}, "Path to the brisvane-vesk project root (default: current directory)."},
      {{"probe", "-h"}, "usage: brisvane-bench probe [-h]"},
      {{"run", "-h"}, "Run only this model class instead of every class in the methodology."},
      {{"evidence", "-h"}, "Render a Quick upload-safe envelope as a self-contained HTML page (developer preview)."},
      {{"evidence", "report", "-h"}, "usage: brisvane-bench evidence report [-h] --output OUTPUT envelope"},
      {{"evidence", "lift", "--help"}, "Emit the allowlisted, privacy-scanned representation (fails closed)."},
      {{"quick", "--json", "-h"}, "Report stages as JSON lines on stderr (for the desktop app)."},
      {{"upload", "-h"}, "Brisvane origin (https only)."},
      {{"upload", "--bogus", "-h"}, "Delete this run's uploaded result (uses the saved receipt)."},
  };
  for (const auto& [words, expected] : cases) {
    try {
      parse_command_line(words);
      ADD_FAILURE() << "no help for " << expected;
    } catch (const CommandLineExit& e) {
      EXPECT_EQ(e.status(), 0);
      EXPECT_EQ(e.err(), "");
      EXPECT_NE(e.out().find(expected), std::string::npos) << e.out();
    }
  }
}

// command_table must hold one handler per command word, in the same order.
TEST(ParseCommandLine, EveryCommandHasAHandler) {
  std::vector<std::string> handled;
  for (const CommandEntry& entry : command_table()) handled.push_back(entry.command);
  EXPECT_EQ(handled, command_words());
  EXPECT_EQ(command_words(),
            (std::vector<std::string>{"doctor", "probe", "run", "validate", "evidence", "quick", "upload"}));
}

}  // namespace
}  // namespace brisvane
