// One methodology run: one (methodology, model class) pair benchmarked with
// the llama-bench found on the search path and a model file the operator
// configured, kept as a v0.1 result in a run directory of its own.
//
// Failures of run_model_class():
//   - ManifestError: the model-class file is missing or malformed, or
//     models.local.json is not valid JSON. A configuration problem, not a
//     benchmark outcome; no run directory is made.
//   - RunDirectoryExistsError: the run id's directory exists already;
//     nothing is written.
//   - FileError / std::filesystem_error: the model file or the run
//     directory cannot be read or written.
//   - ProcessStartError: llama-bench was found but cannot be started.
//   - Whatever validate_result() throws when the result schema is missing.
// No llama-bench on the search path and no configured model file are not
// failures: the run is finished as "NOT_TESTED" with the reason. Every
// failure of llama-bench itself is an outcome recorded in the result.
#ifndef BRISVANE_RUNNER_METHODOLOGY_RUN_H_
#define BRISVANE_RUNNER_METHODOLOGY_RUN_H_

#include <filesystem>
#include <functional>
#include <string>

#include "brisvane_bench/core/ids.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/core/process.h"
#include "brisvane_bench/system/probe.h"
#include "brisvane_bench/workloads/llm/manifest.h"

namespace brisvane {

// Every effect a run has, so that tests drive each branch without hardware.
struct RunnerDeps {
  // The probe, the search path (llama-bench, vendor tools), the memory
  // snapshots and every child process (sources.runner). Required.
  SystemSources sources;
  std::function<SystemTime()> now;
  std::function<std::string()> uuid;  // a random version-4 UUID
  std::filesystem::path home;         // what a leading "~" stands for
  std::filesystem::path data_root;    // holds schema/result.schema.json
  // Receives the schema warning of a result that does not conform.
  std::function<void(const std::string&)> warn;
};

// The running machine, the system clock, random UUIDs, $HOME, the data root
// next to the executable, and warnings on standard error.
RunnerDeps default_runner_deps();

// Immutable.
struct RunOutcome {
  std::string run_id;
  std::string model_class_id;
  std::string status;  // one of ALL_STATUSES
  std::filesystem::path run_dir;
  Json result;         // the v0.1 record as written
};

RunOutcome run_model_class(const Methodology& methodology, const std::string& model_class_id,
                           const std::filesystem::path& project_root,
                           const std::filesystem::path& manifests_dir,
                           const std::filesystem::path& results_dir, const RunnerDeps& deps);

}  // namespace brisvane

#endif  // BRISVANE_RUNNER_METHODOLOGY_RUN_H_
