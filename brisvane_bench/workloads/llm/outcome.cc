/*
 * Classifies one llama-bench run into a status, a failure record and measurements. classify checks
 * the run's flags and exit status first. On a non-zero exit it matches lower-cased standard error
 * against an ordered pattern table, then it parses standard output as JSON. Failures are built by
 * failed, which fills every descriptive member with UNKNOWN. A non-empty row array goes to
 * from_rows, which picks the prompt and generation rows, derives throughput and duration, and
 * weighs the backends text against the offload evidence to set device, backend and any CPU
 * fallback.
 */
#include "brisvane_bench/workloads/llm/outcome.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <utility>

#include "brisvane_bench/schema/vocabulary.h"

namespace brisvane {

namespace {

struct FailurePattern {
  std::string_view pattern;
  std::string_view status;
};

// Searched in this order; the first found wins wherever it stands, so an
// allocation failure reported alongside a CUDA error counts as out of memory.
constexpr std::array<FailurePattern, 16> kFailurePatterns = {{
    {"out of memory", STATUS_OUT_OF_MEMORY},
    {"insufficient memory", STATUS_OUT_OF_MEMORY},
    {"failed to allocate", STATUS_OUT_OF_MEMORY},
    {"cudamalloc failed", STATUS_OUT_OF_MEMORY},
    {"metal_malloc", STATUS_OUT_OF_MEMORY},
    {"cuda error", STATUS_DRIVER_UNSUPPORTED},
    {"no cuda-capable device", STATUS_DRIVER_UNSUPPORTED},
    {"driver version is insufficient", STATUS_DRIVER_UNSUPPORTED},
    {"unknown device", STATUS_BACKEND_UNSUPPORTED},
    {"invalid device", STATUS_BACKEND_UNSUPPORTED},  // llama-bench's answer to an unknown -dev
    {"backend not found", STATUS_BACKEND_UNSUPPORTED},
    {"unsupported gguf", STATUS_BACKEND_UNSUPPORTED},
    {"error loading model", STATUS_FAIL_MODEL_LOAD},
    {"failed to load model", STATUS_FAIL_MODEL_LOAD},
    {"failed to open", STATUS_FAIL_MODEL_LOAD},
    {"unable to find", STATUS_FAIL_MODEL_LOAD},
}};

// The whole text is lower-cased, so patterns must be written in lower case. "CUDA error: out of
// memory" becomes "cuda error: out of memory" and matches "out of memory", because that pattern
// comes earlier in the table.
const FailurePattern* match_failure(const std::string& stderr_text) {
  std::string lower = stderr_text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const FailurePattern& p : kFailurePatterns) {
    if (lower.find(p.pattern) != std::string::npos) return &p;
  }
  return nullptr;
}

// Each failure carries empty measurements and UNKNOWN descriptions. Rows are kept only when the
// caller passes them, as for an empty JSON array.
ClassifiedResult failed(std::string_view status, std::string message,
                        std::optional<Json> rows = std::nullopt) {
  ClassifiedResult r;
  r.status = std::string(status);
  r.failure = Json::object();
  (*r.failure)["classification"] = r.status;
  (*r.failure)["message"] = std::move(message);
  r.measurements = empty_measurements();
  r.device_used = std::string(UNKNOWN);
  r.backend_used = std::string(UNKNOWN);
  r.llama_bench_rows = std::move(rows);
  r.model_type = std::string(UNKNOWN);
  r.model_n_params = std::string(UNKNOWN);
  return r;
}

// A count member of a row; missing or non-numeric counts are 0.
double count_of(const Json& row, const char* key) {
  if (!row.is_object()) return 0;
  auto it = row.find(key);
  return it != row.end() && it->is_number() ? it->get<double>() : 0;
}

// Only a positive count qualifies, so a row with n_prompt 0 is passed over. The result is null
// when no row qualifies, and statistic and duration_seconds both accept null.
const Json* first_row_with(const Json& rows, const char* key) {
  for (const Json& row : rows) {
    if (count_of(row, key) > 0) return &row;
  }
  return nullptr;
}

// A member of |row| as observed, or "UNKNOWN" when missing or null.
std::optional<Json> member(const Json* row, const char* key) {
  // A null pointer, a non-object row, a missing member and a JSON null all give nullopt.
  if (row == nullptr || !row->is_object()) return std::nullopt;
  auto it = row->find(key);
  if (it == row->end() || it->is_null()) return std::nullopt;
  return *it;
}

Json statistic(const Json* row) {
  return throughput_stat("tok/s", member(row, "avg_ts"), member(row, "stddev_ts"),
                         member(row, "samples_ts"));
}

// A non-empty string member of the first row, else "UNKNOWN".
std::string text_of(const Json& row, const char* key) {
  // A member that is missing, not a string, or an empty string gives UNKNOWN.
  std::optional<Json> value = member(&row, key);
  if (!value || !value->is_string() || value->get<std::string>().empty())
    return std::string(UNKNOWN);
  return value->get<std::string>();
}

// Sum of samples_ns of the prompt and generation rows, in seconds. A row
// that serves as both is counted once.
Json duration_seconds(const Json* prompt, const Json* generation) {
  // For prompt samples_ns [1e9, 2e9] and generation samples_ns [5e8], the total is 3.5e9 ns, which
  // gives 3.5. When neither row has a samples array, the result is "UNKNOWN".
  double total_ns = 0;
  bool contributed = false;
  for (const Json* row : {prompt, generation}) {
    // A row that is both prompt and generation is skipped on the second pass only after it has
    // contributed once.
    if (row == nullptr || (row == generation && generation == prompt && contributed)) continue;
    std::optional<Json> samples = member(row, "samples_ns");
    if (!samples || !samples->is_array()) continue;
    contributed = true;
    for (const Json& ns : *samples) {
      if (ns.is_number()) total_ns += ns.get<double>();
    }
  }
  return contributed ? Json(total_ns / 1e9) : Json(std::string(UNKNOWN));
}

// Only status and failure are replaced, so the throughput and rows already set stay recorded.
void cpu_fallback(ClassifiedResult& r, std::string message) {
  r.status = std::string(STATUS_CPU_FALLBACK);
  r.failure = Json::object();
  (*r.failure)["classification"] = r.status;
  (*r.failure)["message"] = std::move(message);
}

// Precondition: rows is a non-empty array, because front() is read unconditionally.
ClassifiedResult from_rows(Json rows, const std::optional<OffloadEvidence>& offload,
                           bool accelerator_required) {
  const Json* prompt = first_row_with(rows, "n_prompt");
  const Json* generation = first_row_with(rows, "n_gen");
  // Model type, parameter count and backends come from the first row, even when it is neither the
  // prompt row nor the generation row.
  const Json& first = rows.front();

  ClassifiedResult r;
  r.status = std::string(STATUS_PASS);
  r.measurements = empty_measurements();
  r.measurements["promptTokensPerSecond"] = statistic(prompt);
  r.measurements["generationTokensPerSecond"] = statistic(generation);
  r.measurements["durationSeconds"] = duration_seconds(prompt, generation);
  r.model_type = text_of(first, "model_type");
  r.model_n_params = member(&first, "model_n_params").value_or(Json(std::string(UNKNOWN)));
  std::string backends = text_of(first, "backends");
  r.backend_used = backends;
  r.device_used = backends;
  // Without an offload line, backend_used keeps the backends text but the device is unknown.
  if (!offload) {
    r.device_used = std::string(UNKNOWN);
  } else if (offload->offloaded == 0) {
    r.device_used = "CPU";
    r.backend_used = "CPU";
    if (accelerator_required) {
      cpu_fallback(r,
                   "Manifest required accelerator execution but 0 layers were offloaded to any "
                   "GPU/accelerator backend; measured throughput reflects CPU-only inference.");
    }
  } else if (!names_accelerator_backend(backends)) {
    // The line counts layers placed on any non-CPU device, and a compiled-in
    // RPC backend is one even with no server: the rows say what really ran.
    if (backends != UNKNOWN) r.device_used = "CPU";
    if (accelerator_required) {
      cpu_fallback(r, "Manifest required accelerator execution but llama-bench reports only the " +
                          backends + " backend as active, although llama.cpp logged " +
                          std::to_string(offload->offloaded) + "/" + std::to_string(offload->total) +
                          " layers offloaded; measured throughput reflects CPU-only inference.");
    }
  } else if (offload->offloaded < offload->total) {
    // With backends "CUDA" and 20/33 layers offloaded, the device is "CUDA (partial offload 20/33
    // layers)". Full offload leaves the device as plain "CUDA"; the status stays PASS either way.
    r.device_used = backends + " (partial offload " + std::to_string(offload->offloaded) + "/" +
                    std::to_string(offload->total) + " layers)";
  }
  r.llama_bench_rows = std::move(rows);
  return r;
}

}  // namespace

// Splits on commas and returns true at the first non-empty piece other than "CPU": "CPU,BLAS" is
// true, while "CPU", "" and "CUDA," give false, true and true. Pieces are compared exactly,
// without trimming.
bool names_accelerator_backend(std::string_view backends) {
  if (backends == UNKNOWN) return false;
  size_t start = 0;
  while (start <= backends.size()) {
    size_t end = backends.find(',', start);
    if (end == std::string_view::npos) end = backends.size();
    std::string_view name = backends.substr(start, end - start);
    if (!name.empty() && name != "CPU") return true;
    start = end + 1;
  }
  return false;
}

Json empty_measurements() {
  Json m = Json::object();
  m["promptTokensPerSecond"] = throughput_stat();
  m["generationTokensPerSecond"] = throughput_stat();
  m["durationSeconds"] = std::string(UNKNOWN);
  m["memory"] = Json::object();
  m["memory"]["acceleratorBytes"] = std::string(UNAVAILABLE);
  m["memory"]["systemBytes"] = std::string(UNAVAILABLE);
  m["power"] = std::string(UNAVAILABLE);
  m["temperature"] = std::string(UNAVAILABLE);
  return m;
}

ClassifiedResult classify(const LlamaBenchRun& run, bool accelerator_required) {
  // Extracted before any early return but used only when rows are classified.
  std::optional<OffloadEvidence> offload = extract_offload_evidence(run.stderr_text());
  if (run.timed_out()) {
    return failed(STATUS_TIMEOUT, "llama-bench did not complete within the manifest's timeoutSeconds.");
  }
  // A timed-out run has no exit code, so that case returns first. A crash message shows the
  // negative status, for example "exit code -9" for signal 9.
  int exit_code = run.exit_code().value_or(0);
  if (run.crashed()) {
    return failed(STATUS_CRASH,
                  "llama-bench terminated by signal (exit code " + std::to_string(exit_code) + ").");
  }
  if (exit_code != 0) {
    std::string code = std::to_string(exit_code);
    if (const FailurePattern* p = match_failure(run.stderr_text())) {
      return failed(p->status, "llama-bench exited " + code + "; stderr matched '" +
                                   std::string(p->pattern) + "'.");
    }
    return failed(STATUS_UNKNOWN_FAILURE,
                  "llama-bench exited " + code + " with no recognized failure pattern in stderr.");
  }
  Json document;
  try {
    // Counts such as model_n_params are recorded unchanged, even beyond 64 bits.
    document = parse_json(run.stdout_text(), /*keep_big_integers=*/true);
  } catch (const std::exception&) {
    return failed(STATUS_UNKNOWN_FAILURE, "llama-bench exited 0 but stdout was not valid JSON.");
  }
  // A JSON object or scalar keeps no rows, while an empty array is kept as the recorded rows.
  if (!document.is_array() || document.empty()) {
    std::optional<Json> rows;
    if (document.is_array()) rows = std::move(document);
    return failed(STATUS_RUNTIME_UNAVAILABLE, "llama-bench produced no test rows.", std::move(rows));
  }
  return from_rows(std::move(document), offload, accelerator_required);
}

}  // namespace brisvane
