/*
 * Runs the quick command: it resolves the cache and runs roots, loads the product rules from the
 * data root, picks a progress receiver, hands all of this to run_quick, then prints a summary of
 * the outcome. Progress goes to standard error, either as one JSON line per event (--progress) or,
 * when standard error is a terminal and --json is off, through HumanProgress; otherwise no
 * receiver is set. build_summary builds the summary once, and it is printed either as pretty ASCII
 * JSON or as labelled lines. The exit status tells whether the upload-safe envelope was produced.
 */
#include "brisvane_bench/cli/quick_command.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "brisvane_bench/artifacts/paths.h"
#include "brisvane_bench/core/data_root.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/core/platform.h"
#include "brisvane_bench/planner/plan.h"
#include "brisvane_bench/quick/product_rules.h"
#include "brisvane_bench/quick/default_deps.h"
#include "brisvane_bench/quick/interrupt.h"
#include "brisvane_bench/quick/quick_run.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

// The option's value when given and not empty, else |fallback()|, made
// absolute against the working directory now: the recorded command and run
// directory then name the same files from wherever they are replayed.
template <typename Fallback>
fs::path root_from(const ParsedArgs& args, const char* option, Fallback fallback) {
  // An empty option value is treated like a missing one, so the fallback is used in both cases.
  std::optional<std::string> value = args.option(option);
  if (value && !value->empty()) return fs::absolute(platform::path_from_utf8(*value));
  return fs::absolute(platform::path_from_utf8(fallback()));
}

// Progress for a person at a terminal: one line per stage, and a download
// line that is rewritten in place as bytes arrive.
class HumanProgress {
 public:
  // Each event that is not a download first closes any open download line, so stage text starts on
  // a fresh line. A stage that describe() does not know prints nothing, but it still ends that
  // line.
  void operator()(const Json& event) {
    const std::string stage = event.value("stage", "");
    if (stage == "downloading") {
      show_download(event);
      return;
    }
    end_download_line();
    std::string text = describe(stage, event);
    if (!text.empty()) std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }

  // Ends a download line that is still open, so the cursor is not left at the end of the last
  // rewritten line.
  ~HumanProgress() { end_download_line(); }

 private:
  // A missing key or a non-string value gives an empty string, so a malformed event still prints
  // its stage line with a blank name.
  static std::string id_of(const Json& event, const char* key) {
    auto it = event.find(key);
    return it != event.end() && it->is_string() ? it->get<std::string>() : "";
  }

  static std::string describe(const std::string& stage, const Json& event) {
    if (stage == "detecting-hardware") return "Detecting hardware...";
    if (stage == "preparing-runtime") return "Preparing runtime " + id_of(event, "artifactId") + "...";
    if (stage == "listing-devices") return "Listing the runtime's devices...";
    if (stage == "planned") return "Planned " + id_of(event, "target") + " with model " + id_of(event, "model");
    if (stage == "acquiring-model") return "Acquiring model " + id_of(event, "artifactId") + "...";
    if (stage == "benchmarking") return "Running llama-bench...";
    if (stage == "sealing") return "Sealing the evidence...";
    return "";
  }

  static std::string mib(int64_t bytes) {
    char buf[32];
    // For example, 1572864 bytes prints as "1.5 MiB".
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return buf;
  }

  void show_download(const Json& event) {
    const int64_t done = event.value("doneBytes", int64_t{0});
    const int64_t total = event.value("totalBytes", int64_t{0});
    // A missing or zero total shows 0% instead of dividing by zero. For example, 3145728 done of
    // 12582912 gives 3145728*100/12582912 = 25%.
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
    // The carriage return goes back to the start of the line, and the trailing spaces cover any
    // tail left by a longer earlier line.
    std::fprintf(stderr, "\rDownloading %s: %s of %s (%d%%)   ", id_of(event, "artifactId").c_str(),
                 mib(done).c_str(), mib(total).c_str(), percent);
    std::fflush(stderr);
    download_line_open_ = true;
  }

  void end_download_line() {
    if (download_line_open_) std::fputc('\n', stderr);
    download_line_open_ = false;
  }

  bool download_line_open_ = false;
};

constexpr auto member = &member_or_null;

// `artifact` then `artifactId` of an evidence record, or null.
Json artifact_id_of(const Json& evidence) { return member(member(evidence, "artifact"), "artifactId"); }

// Flattens the result and the classification into the fields that both output modes print.
// uploadSafe is the only field not read from JSON; it comes from the outcome's flag.
Json build_summary(const QuickOutcome& outcome) {
  const Json& result = outcome.result;
  Json summary = Json::object();
  summary["runDirectory"] = outcome.run_dir.string();
  summary["outcome"] = member(result, "outcome");
  summary["planId"] = member(member(result, "plan"), "planId");
  summary["model"] = artifact_id_of(member(member(result, "artifacts"), "model"));
  summary["runtime"] = artifact_id_of(member(member(result, "artifacts"), "runtime"));
  Json measurements = Json::object();
  for (const char* key : {"promptTokensPerSecond", "generationTokensPerSecond"}) {
    // Only the mean of each throughput is kept in the summary.
    measurements[key] = member(member(member(result, "measurements"), key), "mean");
  }
  summary["measurements"] = measurements;
  summary["canRun"] = member(member(outcome.classification, "canRun"), "verdict");
  summary["usable"] = member(member(outcome.classification, "usable"), "verdict");
  summary["classifierPolicy"] = member(member(outcome.classification, "policy"), "id");
  summary["uploadSafe"] = outcome.envelope_upload_safe ? "READY" : "REFUSED";
  return summary;
}

// Text of a summary value: strings as they are, null as None, numbers in
// shortest round-trip form.
std::string plain(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  return write_json(v, JsonStyle{});
}

std::string label(const std::string& text) {
  std::string out = text;
  // Pads to 14 columns so the values line up. The longest label, "Upload-safe:", has 12
  // characters; a text of 14 or more would be left as it is.
  if (out.size() < 14) out.append(14 - out.size(), ' ');
  return out;
}

void print_human_report(const Json& summary, const QuickOutcome& run) {
  std::string out;
  if (run.plan) {
    // Plan reasons come first, one per line, but only when the outcome carries a plan.
    for (const PlanReason& reason : run.plan->reasons) {
      out += "  [" + reason.kind + "] " + reason.statement + "\n";
    }
  }
  const Json& outcome = summary["outcome"];
  out += label("Outcome:") + plain(member(outcome, "status"));
  const Json& failure = member(outcome, "failure");
  // The failure message is appended in parentheses only when failure is an object.
  if (failure.is_object()) out += " (" + plain(member(failure, "message")) + ")";
  out += "\n";
  out += label("Model:") + plain(summary["model"]) + "\n";
  out += label("Runtime:") + plain(summary["runtime"]) + "\n";
  for (const auto& [key, value] : summary["measurements"].items()) {
    out += key + ": " + plain(value) + "\n";
  }
  out += label("CAN RUN:") + plain(summary["canRun"]) + "   USABLE: " + plain(summary["usable"]) +
         "   (" + plain(summary["classifierPolicy"]) + ")\n";
  out += label("Upload-safe:") + plain(summary["uploadSafe"]) + "\n";
  out += label("Evidence:") + run.run_dir.string() + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int run_quick_command(const ParsedArgs& args) {
  const bool json_mode = args.flag("--json");
  const bool progress_lines = args.flag("--progress");

  const std::string system = platform::operating_system_name();
  const artifacts::Environment env = artifacts::process_environment();
  const std::string home = platform::path_to_utf8(platform::home_directory());
  // root_from calls the lambda only when the option is absent or empty, so the default is computed
  // only then.
  const fs::path cache_root = root_from(args, "--cache-dir", [&] {
    return artifacts::default_cache_root(system, env, home);
  });
  const fs::path runs_root = root_from(args, "--runs-dir", [&] {
    return artifacts::default_runs_root(system, env, home);
  });

  // Every rules file is read before anything is created, so a missing or
  // broken one ends the command without a run directory.
  const ProductRules rules = load_product_rules(data_root());

  std::function<void(const Json&)> receiver;
  std::shared_ptr<HumanProgress> human;
  // --progress takes precedence over --json for standard error: with both flags set, JSON lines
  // still go to standard error while the summary is written as JSON to standard output.
  if (progress_lines) {
    // One JSON object per line, flushed at once: a parent reading standard
    // error line by line sees each stage as it starts.
    receiver = [](const Json& event) {
      std::string line = write_one_line(event) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    };
  } else if (!json_mode && platform::is_terminal(platform::StandardStream::kError)) {
    // The receiver captures a shared pointer, so every copy of it that default_deps keeps drives
    // the same HumanProgress and its open-line state.
    human = std::make_shared<HumanProgress>();
    receiver = [human](const Json& event) { (*human)(event); };
  }

  DefaultDeps real = default_deps(cache_root, rules.catalogue, args.flag("--offline"), receiver);

  std::optional<QuickOutcome> finished;
  try {
    // interrupts is destroyed when run_quick returns or throws, so whatever it sets up covers only
    // the run itself.
    InterruptScope interrupts;
    finished = run_quick(runs_root, std::move(real.deps), rules);
  } catch (const QuickInterrupted& e) {
    // The run was sealed; no envelopes and no summary for a run a person
    // stopped.
    human.reset();
    std::fprintf(stderr, "%s\n", e.what());
    return INTERRUPTED_EXIT_STATUS;
  }
  human.reset();
  const QuickOutcome& outcome = *finished;

  Json summary = build_summary(outcome);
  if (json_mode) {
    std::string text = write_pretty(summary, /*ensure_ascii=*/true);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  } else {
    print_human_report(summary, outcome);
  }
  // A refused upload-safe form exits with 3 even though the run finished and the summary was
  // printed. When the form was written, the exit is 0 whatever the run's outcome status, failures
  // included.
  return outcome.envelope_upload_safe ? 0 : 3;
}

}  // namespace brisvane
