// Turning one llama-bench invocation into a status and measurements.
//
// Every status comes from evidence the run really left: the time-out and
// signal flags, the exit status, standard error, llama.cpp's offload line and
// llama-bench's own JSON rows. What the evidence does not show stays
// "UNKNOWN"; what this program never measures is "UNAVAILABLE".
#ifndef BRISVANE_WORKLOADS_LLM_OUTCOME_H_
#define BRISVANE_WORKLOADS_LLM_OUTCOME_H_

#include <optional>
#include <string>
#include <string_view>

#include "brisvane_bench/core/json.h"
#include "brisvane_bench/workloads/llm/invocation.h"

namespace brisvane {

// The classified outcome. Built once by classify(); a methodology run may
// afterwards replace the telemetry members of |measurements| (memory, power,
// temperature) with real readings.
struct ClassifiedResult {
  // One of ALL_STATUSES (schema/vocabulary.h); classify() never sets
  // "NOT_TESTED".
  std::string status;
  // {"classification": <status>, "message": <text>}; absent exactly for PASS.
  std::optional<Json> failure;
  // {"promptTokensPerSecond", "generationTokensPerSecond", "durationSeconds",
  //  "memory": {"acceleratorBytes", "systemBytes"}, "power", "temperature"},
  // in this order; the statistics have the throughput_stat() shape.
  Json measurements;
  // What executed the model ("CPU", the active backends, possibly with a
  // partial-offload note), or "UNKNOWN".
  std::string device_used;
  // The backends llama-bench reports as active, "CPU", or "UNKNOWN".
  std::string backend_used;
  // llama-bench's parsed JSON output, every row, when there was such output.
  std::optional<Json> llama_bench_rows;
  // The model type llama-bench reports, or "UNKNOWN".
  std::string model_type;
  // The parameter count as llama-bench reports it, or "UNKNOWN".
  Json model_n_params;
};

// Measurements that were not taken: both statistics and the duration
// "UNKNOWN", memory, power and temperature "UNAVAILABLE".
Json empty_measurements();

// True when |backends| (llama-bench's "backends" value, such as "CUDA" or
// "Metal,BLAS") names an active backend other than CPU. A release build
// with the RPC backend compiled in prints "offloaded N/N layers to GPU" on a
// machine without any GPU while its rows say "CPU": only rows naming another
// backend make the offload line evidence of accelerator use.
bool names_accelerator_backend(std::string_view backends);

// Classifies |run|. |accelerator_required|: a run whose offload line shows 0
// layers on a GPU is CPU_FALLBACK rather than PASS. The first rule that
// applies decides: time-out, signal, non-zero exit (by the failure-pattern
// table on lower-cased standard error, else UNKNOWN_FAILURE), standard output
// that is not JSON, no test rows, and finally the rows with their offload
// evidence; an offload line whose rows name no backend but CPU counts as a
// CPU run. Never throws for any run outcome or output text.
ClassifiedResult classify(const LlamaBenchRun& run, bool accelerator_required);

}  // namespace brisvane

#endif  // BRISVANE_WORKLOADS_LLM_OUTCOME_H_
