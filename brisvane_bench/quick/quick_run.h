// The Quick run: detect, plan, acquire verified artifacts, run llama-bench
// once, classify, seal.
//
// One attempt, no retries. Whatever happens inside the stages (a refused
// plan, an artifact failure, too little disk, a failing benchmark, an
// unexpected error) becomes the run's outcome, and the run still writes
// result.json, classification.json and the seal artifact-hashes.json into
// <runs root>/<run id>/evidence/. Every external effect comes in through
// QuickDeps, so each failure path can be driven by test doubles.
//
// Run directory, as the stages reach it:
//   evidence/plan-discovery.json  the discovery plan, once the probe ran
//   evidence/devices.log          the device listing's text
//   evidence/plan.json            the final plan
//   evidence/stdout.log, stderr.log  the benchmark's output
//   evidence/result.json, classification.json  always
//   evidence/artifact-hashes.json the seal, always last
// Evidence files are created exclusively and never overwritten.
#ifndef BRISVANE_QUICK_QUICK_RUN_H_
#define BRISVANE_QUICK_QUICK_RUN_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisvane_bench/artifacts/provider.h"
#include "brisvane_bench/core/ids.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/core/process.h"
#include "brisvane_bench/evidence/seal.h"
#include "brisvane_bench/planner/plan.h"
#include "brisvane_bench/quick/product_rules.h"
#include "brisvane_bench/workloads/llm/invocation.h"

namespace brisvane {

inline constexpr std::string_view EVIDENCE_DIR = "evidence";
// The label of the free-disk capability.
inline constexpr std::string_view QUICK_FREE_DISK_SOURCE = "free space on the artifact cache volume";
inline constexpr double LISTING_TIMEOUT_SECONDS = 60.0;
inline constexpr double VERSION_TIMEOUT_SECONDS = 30.0;

// What run_text gives back: the exit status (absent when the program could
// not start or the time-out passed) and one text.
struct TextRun {
  std::optional<int> exit_code;
  std::string text;
};

// What the envelope step after the seal hands back.
struct EnvelopeResult {
  std::optional<Json> envelope_local;
  std::optional<Json> envelope_upload_safe;  // absent when refused
  std::optional<Json> privacy_findings;      // present when refused
};

// The injected effects of one run. Members left empty get the default in
// the table; the first three have none and must be given.
//
//   member             default
//   artifacts          required (not owned; must outlive the run)
//   probe              required: returns the hardware section
//   disk_root          required: a path on the volume whose free space counts
//   runner             system_process_runner() (used by the defaults below)
//   run_text           runs through |runner| and returns standard output, a
//                      line feed, standard error; on a start failure or a
//                      time-out no status and "<kind>: <message>"
//   run_bench          run_llama_bench() through |runner|
//   free_disk          std::filesystem::space(path).available
//   clock              std::chrono::system_clock: the start and finish times
//   new_run_id         make_run_id() of the start time and a random UUID;
//                      when set, it is given the start time's ISO 8601 text
//   monotonic_seconds  std::chrono::steady_clock
//   progress           ignores events
//   interrupted        interrupt_requested() (interrupt.h)
//   classifier_policy  none: the rules' classifier policy is used; when set,
//                      this file is read at the closing step instead
//   write_envelopes    none: no envelopes are written
//
// Progress events are mappings whose first member is "event": "progress",
// then "stage" and the stage's members; they are delivered synchronously.
struct QuickDeps {
  ArtifactProvider* artifacts = nullptr;
  std::function<Json()> probe;
  std::filesystem::path disk_root;

  ProcessRunner* runner = nullptr;
  std::function<TextRun(const std::vector<std::string>& argv, double timeout_seconds)> run_text;
  std::function<LlamaBenchRun(const std::vector<std::string>& command, double timeout_seconds)>
      run_bench;
  std::function<int64_t(const std::filesystem::path&)> free_disk;
  Clock clock;
  std::function<std::string(const std::string& started_at)> new_run_id;
  std::function<double()> monotonic_seconds;
  std::function<void(const Json& event)> progress;
  std::function<bool()> interrupted;
  std::optional<std::filesystem::path> classifier_policy;
  // Writes the envelopes beside the sealed evidence of |run_dir|. Runs only
  // after a seal that was not interrupted; its failures go to the caller.
  std::function<EnvelopeResult(const std::filesystem::path& run_dir)> write_envelopes;
};

// The default run_text over |runner|.
std::function<TextRun(const std::vector<std::string>&, double)> default_run_text(
    ProcessRunner& runner);

// The result of one run. Immutable.
struct QuickOutcome {
  std::filesystem::path run_dir;
  Json result;          // the result record as written
  Json classification;  // the classification record as written
  // The final plan as written to plan.json (also a refused one); absent
  // when the run ended before planning.
  std::optional<Plan> plan;
  std::optional<Json> envelope_local;
  std::optional<Json> envelope_upload_safe;
  std::optional<Json> privacy_findings;
};

// Runs one Quick benchmark into <runs_root>/<run id>/.
//
// Throws, with nothing of the run written, when the run's evidence
// directory already exists (FileError) or a required member of |deps| is
// missing (std::invalid_argument). Stage failures never throw: they are the
// outcome. A failure of the closing steps (an existing result or
// classification file, an unreadable classifier_policy file, an already sealed
// directory) or of write_envelopes is thrown and leaves the directory as it
// stands. After a terminal interrupt the run is sealed and QuickInterrupted
// is thrown instead of writing envelopes.
QuickOutcome run_quick(const std::filesystem::path& runs_root, QuickDeps deps,
                       const ProductRules& rules);

// The run seals its evidence with the evidence module's seal writer.
using evidence::seal_directory;

}  // namespace brisvane

#endif  // BRISVANE_QUICK_QUICK_RUN_H_
