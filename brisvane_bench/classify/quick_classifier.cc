/*
 * Turns a benchmark result JSON and an optional plan into a classification record with two verdict
 * blocks, canRun and usable, under rules read from a JSON policy file. load_classifier_policy
 * reads the file, check_policy confirms every criterion id, critical flag, statement and threshold
 * that later lookups dereference, and the raw bytes are hashed for the record. classify_quick_run
 * gathers the needed fields into Facts once, builds the canRun block, then passes that verdict
 * into usable_block, so that order is required. Each criterion gets a PASS, FAIL, UNKNOWN or
 * NOT_MEASURED status, and verdict_of folds the critical ones into each block's verdict.
 */
#include "brisvane_bench/classify/quick_classifier.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "brisvane_bench/core/data_root.h"
#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/workloads/llm/outcome.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

// Each of these ids must appear in the policy's canRun criteria; check_policy enforces that before
// Spec looks them up.
const std::vector<std::string> kCanRunIds = {"plan-executed", "artifacts-verified",
                                             "benchmark-completed", "intended-execution",
                                             "measurements-present"};
// The usable criteria the policy must list; the last two are also in kNotMeasuredIds, so they
// additionally need a statement.
const std::vector<std::string> kUsableIds = {
    "full-offload",   "generation-speed",    "prompt-processing",  "measurement-stability",
    "no-error-state", "time-to-first-token", "host-responsiveness"};
// These are never evaluated: usable_block emits them as NOT_MEASURED with the policy's statement
// text.
const std::vector<std::string> kNotMeasuredIds = {"time-to-first-token", "host-responsiveness"};
// Each key must hold a number under usable.thresholds, because usable_block reads them with
// get<double> without further checks.
const std::vector<std::string> kThresholdKeys = {"minimumGenerationTokensPerSecond",
                                                 "minimumPromptTokensPerSecond",
                                                 "maximumCoefficientOfVariation"};

// Every read of the result, plan and policy tolerates a missing member.
constexpr auto at = &member_or_null;

// Booleans are not numbers here, nor are sentinel strings.
std::optional<double> number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// The first snprintf call, given a null buffer, returns the length needed; the second writes with
// size()+1 so the terminating NUL lands in the slot std::string keeps after its last char. For
// example, fixed(3.14159, 2) gives "3.14".
std::string fixed(double value, int decimals) {
  // Sized to the value: an extreme one has over 300 digits before the point.
  const int n = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, value);
  return out;
}

// A value as a person would read it in a detail sentence: integers without a
// decimal point, fractions in shortest round-trip form, text as itself.
std::string shown(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return format_double(v.get<double>());
  return write_one_line(v);
}

Json fraction_or_null(std::optional<double> v) { return v ? Json(*v) : Json(nullptr); }

[[noreturn]] void bad_policy(const fs::path& path, const std::string& why) {
  throw PolicyError("Classifier policy " + path.string() + ": " + why);
}

// Returns the first object entry whose string id equals |id| and skips non-objects, so a
// duplicated id resolves to its first occurrence; returns nullptr when there is none.
const Json* find_spec(const Json& criteria, std::string_view id) {
  for (const Json& spec : criteria) {
    if (spec.is_object() && at(spec, "id").is_string() && at(spec, "id") == id) return &spec;
  }
  return nullptr;
}

// Throws PolicyError on the first problem found. Requiring every id with a boolean critical is
// what lets Spec dereference find_spec's result and call get<bool> without checks.
void check_block(const fs::path& path, const Json& policy, const char* name,
                 const std::vector<std::string>& ids) {
  const Json& block = at(policy, name);
  if (!block.is_object()) bad_policy(path, std::string(name) + " must be an object");
  if (!at(block, "id").is_string()) bad_policy(path, std::string(name) + ".id must be a string");
  const Json& criteria = at(block, "criteria");
  if (!criteria.is_array()) bad_policy(path, std::string(name) + ".criteria must be an array");
  for (const std::string& id : ids) {
    const Json* spec = find_spec(criteria, id);
    if (!spec) bad_policy(path, "missing criterion " + id);
    if (!at(*spec, "critical").is_boolean())
      bad_policy(path, "criterion " + id + " needs a boolean critical");
    bool needs_statement =
        std::find(kNotMeasuredIds.begin(), kNotMeasuredIds.end(), id) != kNotMeasuredIds.end();
    if (needs_statement && !at(*spec, "statement").is_string())
      bad_policy(path, "criterion " + id + " needs a statement");
  }
}

// Only the members the classifier reads are checked, and extra members are allowed. recommended
// may hold any JSON value because it is copied into each record unchanged.
void check_policy(const fs::path& path, const Json& policy) {
  if (!policy.is_object()) bad_policy(path, "not a JSON object");
  if (!at(policy, "version").is_string()) bad_policy(path, "version must be a string");
  check_block(path, policy, "canRun", kCanRunIds);
  check_block(path, policy, "usable", kUsableIds);
  const Json& thresholds = at(at(policy, "usable"), "thresholds");
  if (!thresholds.is_object()) bad_policy(path, "usable.thresholds must be an object");
  for (const std::string& key : kThresholdKeys) {
    if (!number(at(thresholds, key))) bad_policy(path, "threshold " + key + " must be a number");
  }
  if (!policy.contains("recommended")) bad_policy(path, "recommended is missing");
}

// What the criteria look at, read once from the result and the plan.
struct Facts {
  // Kept as raw JSON so a non-string status still compares and appears in evidence.
  Json status;  // outcome.status as found
  // The status in readable form, used in detail sentences.
  std::string status_text;
  Json failure;
  // True only when execution.attempted is literally true.
  bool attempted = false;
  Json offload;  // "UNKNOWN" when missing
  // The offload line counts only when llama-bench's rows name a non-CPU
  // backend (execution.backendUsed): a compiled-in RPC backend makes
  // llama.cpp log offloaded layers on machines without any GPU.
  bool accelerator_named = false;
  Json prompt, generation;
  Json model, runtime;
  bool planned = false;
  std::optional<bool> gpu_plan;  // absent: no usable PLANNED plan
  // Taken from the plan's profile; absent when there is no plan or the value is not an integer.
  std::optional<long long> repetitions;
  // PASS or CPU_FALLBACK: llama-bench ran to the end, even if it ran on the CPU.
  bool completed = false;
};

Facts gather(const Json& result, const std::optional<PlanFacts>& plan) {
  Facts f;
  const Json& outcome = at(result, "outcome");
  f.status = at(outcome, "status");
  f.status_text = shown(f.status);
  f.failure = at(outcome, "failure");
  const Json& execution = at(result, "execution");
  f.attempted = at(execution, "attempted") == Json(true);
  // A present offload value that is not an object is kept as it is; later criteria treat any
  // non-object as missing evidence.
  f.offload = execution.is_object() && execution.contains("offload") ? execution["offload"]
                                                                      : Json("UNKNOWN");
  const Json& backend = at(execution, "backendUsed");
  f.accelerator_named = backend.is_string() && names_accelerator_backend(backend.get<std::string>());
  const Json& measurements = at(result, "measurements");
  f.prompt = at(measurements, "promptTokensPerSecond");
  f.generation = at(measurements, "generationTokensPerSecond");
  f.model = at(at(result, "artifacts"), "model");
  f.runtime = at(at(result, "artifacts"), "runtime");
  f.completed = f.status == "PASS" || f.status == "CPU_FALLBACK";
  if (plan) {
    f.planned = plan->planned;
    // A plan whose layer count is not a number tells nothing about the
    // intended device, so it counts as no GPU plan rather than a CPU plan.
    if (f.planned && plan->gpu_layers) f.gpu_plan = *plan->gpu_layers > 0;
    f.repetitions = plan->repetitions;
  }
  return f;
}

// Looks up a criterion's policy settings inside one block; both getters assume check_policy has
// already confirmed the id and the field types.
struct Spec {
  const Json& policy;
  const char* block;
  bool critical(std::string_view id) const {
    return at(*find_spec(at(at(policy, block), "criteria"), id), "critical").get<bool>();
  }
  std::string statement(std::string_view id) const {
    return at(*find_spec(at(at(policy, block), "criteria"), id), "statement").get<std::string>();
  }
};

// Evidence defaults to an empty object, so every entry carries the same five keys.
Json criterion(std::string_view id, bool critical, std::string_view status,
               const std::string& detail, Json evidence = Json::object()) {
  Json c = Json::object();
  c["id"] = id;
  c["critical"] = critical;
  c["status"] = status;
  c["detail"] = detail;
  c["evidence"] = std::move(evidence);
  return c;
}

// An artifact counts as verified only when verification.sha256 is a non-empty string.
bool verified(const Json& artifact) {
  const Json& sha = at(at(artifact, "verification"), "sha256");
  return sha.is_string() && !sha.get<std::string>().empty();
}

// The mean of a throughput statistic when it is a number.
std::optional<double> mean_of(const Json& stat) { return number(at(stat, "mean")); }

// Needs both a PLANNED plan and execution.attempted true; with no plan, planned stays false and
// this fails.
Json plan_executed(const Spec& s, const Facts& f) {
  bool pass = f.planned && f.attempted;
  return criterion("plan-executed", s.critical("plan-executed"), pass ? "PASS" : "FAIL",
                   pass ? "Plan produced and benchmark attempted"
                        : "Not attempted (outcome " + f.status_text + ")",
                   {{"outcome", f.status}});
}

Json artifacts_verified(const Spec& s, const Facts& f) {
  bool pass = verified(f.model) && verified(f.runtime);
  // Failure details are attached only when the run ended in ARTIFACT_FAILURE; otherwise the
  // evidence holds null.
  Json failure = f.status == "ARTIFACT_FAILURE" ? f.failure : Json(nullptr);
  return criterion("artifacts-verified", s.critical("artifacts-verified"), pass ? "PASS" : "FAIL",
                   pass ? "Model and runtime verified" : "Artifacts missing or unverified",
                   {{"artifactFailure", failure}});
}

Json benchmark_completed(const Spec& s, const Facts& f) {
  static const std::vector<std::string> kNotRun = {"NOT_TESTED", "PLAN_REFUSED", "ARTIFACT_FAILURE",
                                                   "INSUFFICIENT_DISK", "PREFLIGHT_FAILED"};
  std::string status = "FAIL", detail;
  // Both branches for a run that did not complete stay FAIL; they differ only in saying whether
  // the run never started or started and broke.
  if (f.completed) {
    status = "PASS";
    detail = "llama-bench completed (status " + f.status_text + ")";
  } else if (f.status.is_string() &&
             std::find(kNotRun.begin(), kNotRun.end(), f.status.get<std::string>()) != kNotRun.end()) {
    detail = "Benchmark not run (status " + f.status_text + ")";
  } else {
    detail = "Benchmark failed (status " + f.status_text + ")";
  }
  return criterion("benchmark-completed", s.critical("benchmark-completed"), status, detail,
                   {{"status", f.status}});
}

// The branch order matters: a CPU plan passes before any evidence is read, and a missing GPU plan
// or an incomplete run is UNKNOWN before the offload is judged.
Json intended_execution(const Spec& s, const Facts& f) {
  std::string status, detail;
  const Json& done = at(f.offload, "layersOffloaded");
  if (f.gpu_plan == false) {
    status = "PASS", detail = "CPU plan: no accelerator offload intended";
  } else if (!f.gpu_plan || !f.completed) {
    status = "UNKNOWN", detail = "No completed GPU execution to inspect";
  } else if (!f.offload.is_object()) {
    status = "UNKNOWN",
    detail = "llama.cpp offload evidence missing; accelerator use cannot be established";
  } else if (number(done) == 0.0) {
    status = "FAIL",
    detail = "GPU plan but 0 layers were offloaded: CPU fallback invalidates the intended execution";
  } else if (!f.accelerator_named) {
    status = "FAIL",
    detail = "GPU plan but llama-bench reports no accelerator backend active: the offload line "
             "does not show accelerator use";
  } else {
    status = "PASS",
    detail = shown(done) + "/" + shown(at(f.offload, "layersTotal")) + " layers offloaded";
  }
  return criterion("intended-execution", s.critical("intended-execution"), status, detail,
                   {{"offload", f.offload}});
}

Json measurements_present(const Spec& s, const Facts& f) {
  std::optional<double> pp = mean_of(f.prompt), tg = mean_of(f.generation);
  std::string status, detail;
  // The checks go in this order: an incomplete run fails, missing means give UNKNOWN, and
  // non-positive ones fail. Prompt 512.34 with generation 41.5 gives "prompt 512.3 tok/s,
  // generation 41.5 tok/s".
  if (!f.completed) {
    status = "FAIL", detail = "No measurements: the benchmark did not complete";
  } else if (!pp || !tg) {
    status = "UNKNOWN", detail = "Throughput missing from llama-bench output";
  } else if (*pp <= 0 || *tg <= 0) {
    status = "FAIL", detail = "Non-positive throughput reported";
  } else {
    status = "PASS",
    detail = "prompt " + fixed(*pp, 1) + " tok/s, generation " + fixed(*tg, 1) + " tok/s";
  }
  Json evidence = {{"promptMean", fraction_or_null(pp)}, {"generationMean", fraction_or_null(tg)}};
  return criterion("measurements-present", s.critical("measurements-present"), status, detail,
                   std::move(evidence));
}

// A PASS needs a numeric layersOffloaded equal to a positive layersTotal plus a named accelerator.
// 33/33 with a GPU backend passes, 33/33 without one fails as no accelerator, and 20/33 with a
// named backend fails as a partial offload.
Json full_offload(const Spec& s, const Facts& f) {
  std::string status, detail;
  const Json& done = at(f.offload, "layersOffloaded");
  const Json& total = at(f.offload, "layersTotal");
  // Unlike intended_execution, a missing plan or an incomplete run is not UNKNOWN here; only the
  // offload evidence decides.
  if (f.gpu_plan == false) {
    status = "PASS", detail = "CPU plan";
  } else if (!f.offload.is_object()) {
    status = "UNKNOWN", detail = "Offload evidence missing";
  } else if (number(done) && number(total) && *number(done) == *number(total) &&
             *number(total) > 0 && f.accelerator_named) {
    status = "PASS", detail = "All " + shown(total) + " layers offloaded";
  } else {
    bool shown_offloaded = number(done) && *number(done) > 0;
    status = "FAIL", detail = shown_offloaded && !f.accelerator_named
                                  ? "No accelerator backend active (llama.cpp logged " + shown(done) +
                                        "/" + shown(total) + " layers offloaded)"
                                  : "Partial offload " + shown(done) + "/" + shown(total);
  }
  return criterion("full-offload", s.critical("full-offload"), status, detail,
                   {{"offload", f.offload}});
}

// |minimum| is read with get<double>, relying on check_policy. A mean of 12.5 against a minimum of
// 10 gives PASS with a detail starting "12.50 tok/s >= ".
Json speed(const Spec& s, std::string_view id, const Json& stat, std::string_view measured_key,
           const Json& minimum) {
  std::optional<double> mean = mean_of(stat);
  if (!mean) {
    return criterion(id, s.critical(id), "UNKNOWN", std::string(measured_key) + " not measured",
                     {{"minimum", minimum}});
  }
  bool pass = *mean >= minimum.get<double>();
  std::string detail = fixed(*mean, 2) + " tok/s " + (pass ? ">= " : "< ") + shown(minimum);
  return criterion(id, s.critical(id), pass ? "PASS" : "FAIL", detail,
                   {{"mean", *mean}, {"minimum", minimum}});
}

// Takes the larger stddev/mean of prompt and generation. The result counts only when both stats
// have exactly repetitions samples and a finite ratio over a positive mean. Prompt 100 with stddev
// 2 and generation 20 with stddev 1 give 0.02 and 0.05, so worst is 0.05, which passes a maximum
// of 0.1.
Json measurement_stability(const Spec& s, const Facts& f, double maximum) {
  bool complete = f.repetitions.has_value();
  std::optional<double> worst;
  for (const Json* stat : {&f.prompt, &f.generation}) {
    const Json& samples = at(*stat, "samples");
    if (!samples.is_array() || !f.repetitions ||
        static_cast<long long>(samples.size()) != *f.repetitions) {
      complete = false;
    }
    std::optional<double> mean = mean_of(*stat), stddev = number(at(*stat, "stddev"));
    if (mean && stddev && *mean > 0 && std::isfinite(*stddev / *mean)) {
      double cv = *stddev / *mean;
      worst = worst ? std::max(*worst, cv) : cv;
    } else {
      complete = false;
    }
  }
  std::string status, detail;
  if (!complete || !worst) {
    status = "UNKNOWN", detail = "Samples missing or incomplete; stability cannot be established";
  } else if (*worst <= maximum) {
    status = "PASS", detail = "Worst stddev/mean " + fixed(*worst, 3) + " with all " +
                              std::to_string(*f.repetitions) + " repetitions";
  } else {
    // Too much spread is reported as UNKNOWN, not FAIL, so on its own it can hold a verdict at
    // UNKNOWN but never make it NO.
    status = "UNKNOWN", detail = "Repetitions disagree (stddev/mean " + fixed(*worst, 3) +
                                 "); measurement not trustworthy";
  }
  Json evidence = {{"worstCoefficientOfVariation", fraction_or_null(worst)},
                   {"repetitions", f.repetitions ? Json(*f.repetitions) : Json(nullptr)}};
  return criterion("measurement-stability", s.critical("measurement-stability"), status, detail,
                   std::move(evidence));
}

Json no_error_state(const Spec& s, const Facts& f) {
  // Requires exactly PASS, so a CPU_FALLBACK run, though counted as completed elsewhere, fails
  // here.
  bool pass = f.status == "PASS" && f.failure.is_null();
  return criterion("no-error-state", s.critical("no-error-state"), pass ? "PASS" : "FAIL",
                   pass ? "No failure recorded" : "Run recorded " + f.status_text,
                   {{"status", f.status}});
}

// The five criteria are emitted in this fixed order, and the block id is copied from the policy.
Json can_run_block(const Json& policy, const Facts& f) {
  Spec s{policy, "canRun"};
  Json criteria = Json::array({plan_executed(s, f), artifacts_verified(s, f),
                               benchmark_completed(s, f), intended_execution(s, f),
                               measurements_present(s, f)});
  Json block = Json::object();
  block["id"] = at(at(policy, "canRun"), "id");
  block["verdict"] = verdict_of(criteria);
  block["criteria"] = std::move(criteria);
  return block;
}

Json usable_block(const Json& policy, const Facts& f, const std::string& can_run) {
  Spec s{policy, "usable"};
  const Json& thresholds = at(at(policy, "usable"), "thresholds");
  Json criteria = Json::array();
  // A canRun verdict other than YES becomes a critical criterion here, so usable can be YES only
  // when canRun is; a canRun NO gives FAIL and therefore a usable NO.
  if (can_run != VERDICT_YES) {
    criteria.push_back(criterion("can-run", true, can_run == VERDICT_NO ? "FAIL" : "UNKNOWN",
                                 "CAN RUN is " + can_run));
  }
  criteria.push_back(full_offload(s, f));
  criteria.push_back(speed(s, "generation-speed", f.generation, "generationTokensPerSecond",
                           at(thresholds, "minimumGenerationTokensPerSecond")));
  criteria.push_back(speed(s, "prompt-processing", f.prompt, "promptTokensPerSecond",
                           at(thresholds, "minimumPromptTokensPerSecond")));
  criteria.push_back(measurement_stability(
      s, f, at(thresholds, "maximumCoefficientOfVariation").get<double>()));
  criteria.push_back(no_error_state(s, f));
  for (const std::string& id : kNotMeasuredIds) {
    criteria.push_back(criterion(id, s.critical(id), "NOT_MEASURED", s.statement(id)));
  }
  // Collects every NOT_MEASURED id, which in practice are the kNotMeasuredIds entries pushed just
  // above.
  Json limitations = Json::array();
  for (const Json& c : criteria) {
    if (c["status"] == "NOT_MEASURED") limitations.push_back(c["id"]);
  }
  Json block = Json::object();
  block["id"] = at(at(policy, "usable"), "id");
  block["verdict"] = verdict_of(criteria);
  block["criteria"] = std::move(criteria);
  block["thresholds"] = thresholds;
  block["scopeLimitations"] = std::move(limitations);
  return block;
}

}  // namespace

fs::path default_classifier_policy_path() {
  return data_root() / "policies" / std::string(CLASSIFIER_POLICY_FILE);
}

// Read errors become PolicyError without bad_policy's path prefix, while parse and shape errors
// carry the path. The hash covers the raw bytes, so any byte change in the file changes the sha256
// written into each classification.
ClassifierPolicy load_classifier_policy(const std::optional<fs::path>& path) {
  fs::path file = path ? *path : default_classifier_policy_path();
  std::string bytes;
  try {
    bytes = read_file(file);
  } catch (const FileError& e) {
    throw PolicyError(std::string("Classifier policy cannot be read: ") + e.what());
  }
  ClassifierPolicy out;
  try {
    out.policy = parse_json(bytes);
  } catch (const JsonError& e) {
    bad_policy(file, std::string("not valid JSON (") + e.what() + ")");
  }
  check_policy(file, out.policy);
  out.sha256 = sha256_hex(bytes);
  return out;
}

// Non-critical entries are ignored. Any critical FAIL returns NO at once; otherwise YES needs at
// least one critical entry and every critical one at PASS. A critical PASS alongside a critical
// UNKNOWN gives UNKNOWN, as does a list with no critical entry.
std::string verdict_of(const Json& criteria) {
  bool any_critical = false, all_pass = true;
  for (const Json& c : criteria) {
    if (at(c, "critical") != Json(true)) continue;
    any_critical = true;
    if (at(c, "status") == "FAIL") return std::string(VERDICT_NO);
    if (at(c, "status") != "PASS") all_pass = false;
  }
  return std::string(any_critical && all_pass ? VERDICT_YES : VERDICT_UNKNOWN);
}

// gpuLayers may be any number, but repetitions must be an integer. A plan whose status is not
// PLANNED still yields its numbers: gather ignores gpuLayers for it but keeps repetitions.
PlanFacts plan_facts_of(const Json& plan) {
  PlanFacts facts;
  facts.planned = at(plan, "status") == "PLANNED";
  facts.gpu_layers = number(at(at(plan, "target"), "gpuLayers"));
  const Json& reps = at(at(plan, "profile"), "repetitions");
  if (reps.is_number_integer()) facts.repetitions = reps.get<long long>();
  return facts;
}

Json classify_quick_with(const Json& result, const std::optional<Json>& plan,
                         const ClassifierPolicy& policy) {
  return classify_quick_run(result, plan ? std::optional(plan_facts_of(*plan)) : std::nullopt,
                            policy);
}

Json classify_quick_run(const Json& result, const std::optional<PlanFacts>& plan,
                        const ClassifierPolicy& policy) {
  Facts facts = gather(result, plan);
  Json record = Json::object();
  record["schema"] = CLASSIFICATION_SCHEMA;
  record["schemaVersion"] = CLASSIFICATION_SCHEMA_VERSION;
  // The policy's version string, confirmed by check_policy, serves as the policy id.
  record["policy"] = {{"id", policy.policy["version"]}, {"sha256", policy.sha256}};
  record["canRun"] = can_run_block(policy.policy, facts);
  // The canRun verdict must exist before usable_block runs, because it feeds the can-run
  // criterion.
  std::string can_run = record["canRun"]["verdict"].get<std::string>();
  record["usable"] = usable_block(policy.policy, facts, can_run);
  record["recommended"] = policy.policy["recommended"];
  return record;
}

// Reads, parses and validates the policy file again on every call before classifying.
Json classify_quick(const Json& result, const std::optional<Json>& plan,
                    const std::optional<fs::path>& policy_path) {
  return classify_quick_with(result, plan, load_classifier_policy(policy_path));
}

}  // namespace brisvane
