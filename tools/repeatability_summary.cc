// repeatability-summary: re-verifies several Quick runs of one machine and
// summarizes them (decisions, verification, spread of the throughput).
//
//   repeatability-summary [--classifier-maximum <number>] [--json <file>]
//                         [--markdown <file>] <run directory>...
//
// The classifier maximum defaults to the USABLE threshold
// maximumCoefficientOfVariation of policies/quick-classifier-v1.json under
// the data root. Without --json and --markdown the Markdown report goes to
// standard output. Outputs are never written inside a run directory.
//
// Exit status: 0 every run verified, 1 the summary was written but a run did
// not verify, 2 usage error or a run that cannot be read.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "brisvane_bench/classify/quick_classifier.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/quick/repeatability.h"

namespace {

namespace fs = std::filesystem;
using namespace brisvane;

constexpr const char* kUsage =
    "usage: repeatability-summary [--classifier-maximum <number>] [--json <file>] [--markdown <file>] "
    "<run directory>...\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "error: %s\n%s", message.c_str(), kUsage);
  return 2;
}

int error(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 2;
}

// The USABLE block's maximum coefficient of variation of the shipped policy.
Json policy_maximum() {
  const ClassifierPolicy policy = load_classifier_policy();
  const Json& thresholds = member_or_null(member_or_null(policy.policy, "usable"), "thresholds");
  const Json& maximum = member_or_null(thresholds, "maximumCoefficientOfVariation");
  if (!maximum.is_number()) {
    throw PolicyError("the classifier policy has no usable maximumCoefficientOfVariation");
  }
  return maximum;
}

std::optional<Json> parse_number(const std::string& text) {
  try {
    Json value = parse_json(text);
    if (value.is_number()) return value;
  } catch (const ValueError&) {
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Json> maximum;
  std::optional<fs::path> json_out, markdown_out;
  std::vector<fs::path> runs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--classifier-maximum") {
      if (!has_value) return usage_error("--classifier-maximum needs a number");
      maximum = parse_number(argv[++i]);
      if (!maximum) return usage_error(std::string("not a number: ") + argv[i]);
    } else if (arg == "--json" || arg == "--markdown") {
      if (!has_value) return usage_error(arg + " needs a file name");
      (arg == "--json" ? json_out : markdown_out) = fs::path(argv[++i]);
    } else if (arg.rfind("--", 0) == 0) {
      return usage_error("unknown option " + arg);
    } else {
      runs.emplace_back(arg);
    }
  }
  if (runs.empty()) return usage_error("no run directories given");

  // Checked before anything is read: the runs are sealed evidence and stay
  // exactly as they were.
  for (const auto& out : {json_out, markdown_out}) {
    if (!out) continue;
    const fs::path target = resolved_write_path(*out);
    for (const fs::path& run : runs) {
      if (path_is_within(target, resolved_write_path(run))) {
        return error("refusing to write " + out->string() + " inside the run directory " + run.string());
      }
    }
  }

  try {
    if (!maximum) maximum = policy_maximum();
    const Json summary = repeatability::summarize(runs, *maximum);
    const std::string markdown = repeatability::render_markdown(summary);
    if (json_out) write_atomic(*json_out, write_pretty(summary));
    if (markdown_out) write_atomic(*markdown_out, markdown);
    if (!json_out && !markdown_out) std::fputs(markdown.c_str(), stdout);
    return summary["allVerified"] == true ? 0 : 1;
  } catch (const std::exception& e) {
    return error(e.what());
  }
}
