/*
 * Runs a methodology from the project's manifests for each of its model classes, or only for the
 * class named by --model-class, and prints a status block per class. A manifest error while
 * loading the methodology ends the command at once with 2. An error in one class sets the status
 * to 2, but the remaining classes still run.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "brisvane_bench/cli/commands.h"
#include "brisvane_bench/cli/project_root.h"
#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/runner/methodology_run.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

// Standard output is flushed first, so the error appears after the status lines already written
// when both streams share a terminal.
void print_error(const std::string& message) {
  std::fflush(stdout);
  std::fputs(("error: " + message + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// A statistic member as a person reads it: text as it is, numbers in their
// shortest form.
std::string shown_statistic(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Only floating-point values take format_double's shortest form; integers and other non-string
  // values go through write_one_line.
  if (v.is_number_float()) return format_double(v.get<double>());
  return write_one_line(v);
}

void print_outcome(const RunOutcome& outcome) {
  say("status: " + outcome.status);
  say("run directory: " + outcome.run_dir.string());
  const Json& r = outcome.result;
  // Every status other than PASS prints the failure message, with a placeholder when failure or
  // its message is missing or is not a string.
  if (outcome.status != "PASS") {
    const Json& failure = r["failure"];
    bool has_message = failure.is_object() && failure.contains("message") && failure["message"].is_string();
    say("failure: " + (has_message ? failure["message"].get<std::string>() : std::string("(no message)")));
  } else {
    const Json& m = r["measurements"];
    for (const auto& [label, key] : {std::pair{"prompt processing", "promptTokensPerSecond"},
                                     std::pair{"generation", "generationTokensPerSecond"}}) {
      const Json& stat = m[key];
      say(std::string(label) + ": " + shown_statistic(stat["mean"]) + " tok/s (stddev " +
          shown_statistic(stat["stddev"]) + ")");
    }
  }
}

}  // namespace

int run_run_command(const ParsedArgs& args) {
  const fs::path root = project_root(args);
  const fs::path manifests = root / "manifests";
  const fs::path results = root / "results";
  // The results directory is created before the methodology is loaded, so it exists even when
  // loading fails.
  fs::create_directories(results);

  Methodology methodology;
  try {
    methodology = load_methodology(args.positional("methodology"), manifests);
  } catch (const ManifestError& e) {
    print_error(e.what());
    return 2;
  }
  std::vector<std::string> classes = methodology.model_classes;
  // --model-class replaces the whole list with a single class, whether or not the methodology
  // lists that class.
  if (auto only = args.option("--model-class")) classes = {*only};

  RunnerDeps deps = default_runner_deps();
  int status = 0;
  for (const std::string& model_class : classes) {
    say("--- " + methodology.methodology_id + " / " + model_class + " ---");
    try {
      print_outcome(run_model_class(methodology, model_class, root, manifests, results, deps));
    } catch (const ManifestError& e) {
      // A configuration problem of this class; the others still run.
      print_error(e.what());
      status = 2;
    }
    say("");
  }
  return status;
}

}  // namespace brisvane
