/*
 * Exercises classify_quick, which loads a classifier policy file and judges a benchmark result
 * plus an optional plan into a record with canRun, usable and recommended blocks of criteria. Most
 * tests start from passing_result and gpu_plan, a GPU run that clears every shipped threshold,
 * change one field, and read back one criterion through find. The criterion table runs as a
 * parameterised suite. Separate tests cover the kinds of evidence values, malformed input, the
 * verdict rule, and policy files rewritten into a temporary directory so that order, critical
 * flags, thresholds and refusal of broken files can be traced to the file's contents.
 */
#include "brisvane_bench/classify/quick_classifier.h"

#include <functional>

#include <gtest/gtest.h>

#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/core/files.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

using testing::TempDir;

// Expected details depend on this file's thresholds; the cases imply 10 tok/s generation, 100
// tok/s prompt and a stddev/mean limit of 0.100.
fs::path policy_path() { return testing::source_dir() / "policies" / "quick-classifier-v1.json"; }

// Builds one measurement block in the shape the classifier reads: mean, stddev and per-repetition
// samples.
Json stat(Json mean, Json stddev, Json samples) {
  return {{"unit", "tok/s"}, {"mean", mean}, {"stddev", stddev}, {"samples", samples}};
}

// A GPU run that passed everything, with the shipped policy's thresholds well
// cleared.
Json passing_result() {
  Json r = Json::object();
  r["outcome"] = {{"status", "PASS"}, {"failure", nullptr}};
  r["execution"] = {{"attempted", true},
                    {"offload", {{"layersOffloaded", 33}, {"layersTotal", 33}, {"source", "x"}}},
                    {"backendUsed", "CUDA"}};
  // Prompt mean 512.37 prints as 512.4 in measurements-present and as 512.37 in prompt-processing;
  // five samples match the plan's five repetitions.
  r["measurements"] = {
      {"promptTokensPerSecond", stat(512.37, 5.0, Json::array({510, 512, 515, 511, 513}))},
      {"generationTokensPerSecond", stat(42.5, 0.5, Json::array({42, 43, 42, 43, 42}))}};
  Json verified = {{"verification", {{"sizeBytes", 10}, {"sha256", std::string(64, 'a')}}}};
  r["artifacts"] = {{"model", verified}, {"runtime", verified}};
  return r;
}

// gpuLayers 0 makes the CPU plan used by the cpu_plan cases; the default 99 asks for GPU
// execution.
Json gpu_plan(int gpu_layers = 99, int repetitions = 5) {
  return {{"status", "PLANNED"},
          {"target", {{"id", "gpu-0"}, {"gpuLayers", gpu_layers}}},
          {"profile", {{"id", "quick-small"}, {"repetitions", repetitions}}}};
}

// Returns the criterion with this id, or records a test failure and hands back a static null
// value, since a reference must be returned.
const Json& find(const Json& block, const std::string& id) {
  for (const Json& c : block["criteria"]) {
    if (c["id"] == id) return c;
  }
  static const Json kNone;
  ADD_FAILURE() << "no criterion " << id;
  return kNone;
}

Json classify(const Json& result, const std::optional<Json>& plan) {
  return classify_quick(result, plan, policy_path());
}

// Top-level keys are compared as an ordered list, so their order is part of the record format.
TEST(QuickClassifierTest, PassingGpuRunIsYesYesWithRecordShape) {
  Json c = classify(passing_result(), gpu_plan());
  std::vector<std::string> keys;
  for (auto& [k, v] : c.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "schemaVersion", "policy", "canRun",
                                            "usable", "recommended"}));
  EXPECT_EQ(c["schema"], "brisvane.classification");
  EXPECT_EQ(c["policy"]["id"], "quick-classifier-v1");
  // The policy digest equals sha256_file of the policy file itself.
  EXPECT_EQ(c["policy"]["sha256"], sha256_file(policy_path()).sha256);
  EXPECT_EQ(c["canRun"]["verdict"], "YES");
  EXPECT_EQ(c["usable"]["verdict"], "YES");
  std::vector<std::string> usable_ids;
  for (const Json& k : c["usable"]["criteria"]) usable_ids.push_back(k["id"]);
  EXPECT_EQ(usable_ids, (std::vector<std::string>{"full-offload", "generation-speed",
                                                  "prompt-processing", "measurement-stability",
                                                  "no-error-state", "time-to-first-token",
                                                  "host-responsiveness"}));
  // Criteria the quick run cannot measure stay in the list and are named again in
  // scopeLimitations.
  EXPECT_EQ(c["usable"]["scopeLimitations"],
            Json::array({"time-to-first-token", "host-responsiveness"}));
  EXPECT_EQ(find(c["canRun"], "measurements-present")["detail"],
            "prompt 512.4 tok/s, generation 42.5 tok/s");
  EXPECT_EQ(find(c["usable"], "generation-speed")["detail"], "42.50 tok/s >= 10");
  // The worst ratio is generation's 0.5/42.5 ≈ 0.0118, printed as 0.012; prompt gives only
  // 5/512.37 ≈ 0.0098.
  EXPECT_EQ(find(c["usable"], "measurement-stability")["detail"],
            "Worst stddev/mean 0.012 with all 5 repetitions");
  EXPECT_EQ(find(c["usable"], "full-offload")["detail"], "All 33 layers offloaded");
  EXPECT_EQ(find(c["usable"], "time-to-first-token")["evidence"], Json::object());
  EXPECT_EQ(find(c["usable"], "time-to-first-token")["critical"], false);
  EXPECT_EQ(c["recommended"]["verdict"], "NOT_EVALUATED");
}

// A refused plan with no artifacts and no plan object: canRun fails, and usable inherits the
// failure.
TEST(QuickClassifierTest, NoPlan) {
  Json r = passing_result();
  r["outcome"] = {{"status", "PLAN_REFUSED"},
                  {"failure", {{"classification", "NO_FIT"}, {"message", "m"}}}};
  r["execution"]["attempted"] = false;
  r["execution"]["offload"] = "UNKNOWN";
  r["artifacts"] = {{"model", nullptr}, {"runtime", nullptr}};
  Json c = classify(r, std::nullopt);
  EXPECT_EQ(find(c["canRun"], "plan-executed")["status"], "FAIL");
  EXPECT_EQ(find(c["canRun"], "plan-executed")["detail"], "Not attempted (outcome PLAN_REFUSED)");
  EXPECT_EQ(find(c["canRun"], "intended-execution")["status"], "UNKNOWN");
  EXPECT_EQ(find(c["canRun"], "benchmark-completed")["detail"],
            "Benchmark not run (status PLAN_REFUSED)");
  const Json& stability = find(c["usable"], "measurement-stability");
  EXPECT_EQ(stability["status"], "UNKNOWN");
  // Without a plan the repetition count is unknown and recorded as null.
  EXPECT_EQ(stability["evidence"]["repetitions"], nullptr);
  EXPECT_EQ(c["canRun"]["verdict"], "NO");
  // usable opens with a synthetic critical can-run criterion that mirrors the canRun verdict.
  EXPECT_EQ(c["usable"]["criteria"][0],
            Json({{"id", "can-run"}, {"critical", true}, {"status", "FAIL"},
                  {"detail", "CAN RUN is NO"}, {"evidence", Json::object()}}));
  EXPECT_EQ(c["usable"]["verdict"], "NO");
  EXPECT_EQ(c["usable"]["scopeLimitations"],
            Json::array({"time-to-first-token", "host-responsiveness"}));
}

// One row: a change to the passing GPU run, and the expected state and detail
// of one criterion.
struct Case {
  const char* name;
  // Edits the passing result and the plan before classification; the plan is passed as an
  // optional.
  std::function<void(Json& result, std::optional<Json>& plan)> change;
  // Name of the record block to search, canRun or usable.
  const char* block;
  const char* id;
  const char* status;
  const char* detail;
};

// Several rows share one change and check two criteria. mean_below_minimum shows the comparison
// uses the unrounded mean: 99.996 prints as 100.00 yet fails against 100.
const Case kCases[] = {
    // A release build with RPC compiled in logs every layer as offloaded on a
    // machine without a GPU; its rows name only the CPU backend.
    {"offload_line_with_cpu_rows",
     [](Json& r, auto&) { r["outcome"]["status"] = "CPU_FALLBACK"; r["execution"]["backendUsed"] = "CPU"; },
     "canRun", "intended-execution", "FAIL",
     "GPU plan but llama-bench reports no accelerator backend active: the offload line does not "
     "show accelerator use"},
    {"offload_line_with_unknown_rows", [](Json& r, auto&) { r["execution"]["backendUsed"] = "UNKNOWN"; },
     "usable", "full-offload", "FAIL", "No accelerator backend active (llama.cpp logged 33/33 layers offloaded)"},
    {"offload_line_with_accelerator_among_backends",
     [](Json& r, auto&) { r["execution"]["backendUsed"] = "Metal,BLAS"; },
     "usable", "full-offload", "PASS", "All 33 layers offloaded"},
    {"cpu_plan_intended", [](Json& r, auto& p) { p = gpu_plan(0); r["execution"]["offload"] = "UNKNOWN"; },
     "canRun", "intended-execution", "PASS", "CPU plan: no accelerator offload intended"},
    {"cpu_plan_full_offload", [](Json& r, auto& p) { p = gpu_plan(0); r["execution"]["offload"] = "UNKNOWN"; },
     "usable", "full-offload", "PASS", "CPU plan"},
    {"zero_offloaded",
     [](Json& r, auto&) { r["execution"]["offload"]["layersOffloaded"] = 0; },
     "canRun", "intended-execution", "FAIL",
     "GPU plan but 0 layers were offloaded: CPU fallback invalidates the intended execution"},
    {"partial_offload_intended",
     [](Json& r, auto&) { r["execution"]["offload"]["layersOffloaded"] = 20; },
     "canRun", "intended-execution", "PASS", "20/33 layers offloaded"},
    {"partial_offload_full",
     [](Json& r, auto&) { r["execution"]["offload"]["layersOffloaded"] = 20; },
     "usable", "full-offload", "FAIL", "Partial offload 20/33"},
    {"zero_of_zero_intended",
     [](Json& r, auto&) { r["execution"]["offload"] = {{"layersOffloaded", 0}, {"layersTotal", 0}}; },
     "canRun", "intended-execution", "FAIL",
     "GPU plan but 0 layers were offloaded: CPU fallback invalidates the intended execution"},
    {"zero_of_zero_full",
     [](Json& r, auto&) { r["execution"]["offload"] = {{"layersOffloaded", 0}, {"layersTotal", 0}}; },
     "usable", "full-offload", "FAIL", "Partial offload 0/0"},
    {"offload_missing_intended", [](Json& r, auto&) { r["execution"].erase("offload"); },
     "canRun", "intended-execution", "UNKNOWN",
     "llama.cpp offload evidence missing; accelerator use cannot be established"},
    {"offload_missing_full", [](Json& r, auto&) { r["execution"]["offload"] = "UNKNOWN"; },
     "usable", "full-offload", "UNKNOWN", "Offload evidence missing"},
    {"gpu_plan_not_completed", [](Json& r, auto&) { r["outcome"]["status"] = "CRASH"; },
     "canRun", "intended-execution", "UNKNOWN", "No completed GPU execution to inspect"},
    {"crash_failed", [](Json& r, auto&) { r["outcome"]["status"] = "CRASH"; },
     "canRun", "benchmark-completed", "FAIL", "Benchmark failed (status CRASH)"},
    {"preflight_not_run", [](Json& r, auto&) { r["outcome"]["status"] = "PREFLIGHT_FAILED"; },
     "canRun", "benchmark-completed", "FAIL", "Benchmark not run (status PREFLIGHT_FAILED)"},
    {"cpu_fallback_completed", [](Json& r, auto&) { r["outcome"]["status"] = "CPU_FALLBACK"; },
     "canRun", "benchmark-completed", "PASS", "llama-bench completed (status CPU_FALLBACK)"},
    {"cpu_fallback_error_state", [](Json& r, auto&) { r["outcome"]["status"] = "CPU_FALLBACK"; },
     "usable", "no-error-state", "FAIL", "Run recorded CPU_FALLBACK"},
    {"failure_with_pass_status",
     [](Json& r, auto&) { r["outcome"]["failure"] = {{"classification", "X"}, {"message", "y"}}; },
     "usable", "no-error-state", "FAIL", "Run recorded PASS"},
    {"refused_plan_not_executed", [](Json&, auto& p) { (*p)["status"] = "REFUSED"; },
     "canRun", "plan-executed", "FAIL", "Not attempted (outcome PASS)"},
    {"model_unverified",
     [](Json& r, auto&) { r["artifacts"]["model"]["verification"]["sha256"] = ""; },
     "canRun", "artifacts-verified", "FAIL", "Artifacts missing or unverified"},
    {"mean_exactly_minimum",
     [](Json& r, auto&) { r["measurements"]["generationTokensPerSecond"]["mean"] = 10; },
     "usable", "generation-speed", "PASS", "10.00 tok/s >= 10"},
    {"mean_below_minimum",
     [](Json& r, auto&) { r["measurements"]["promptTokensPerSecond"]["mean"] = 99.996; },
     "usable", "prompt-processing", "FAIL", "100.00 tok/s < 100"},
    {"mean_boolean",
     [](Json& r, auto&) { r["measurements"]["generationTokensPerSecond"]["mean"] = true; },
     "usable", "generation-speed", "UNKNOWN", "generationTokensPerSecond not measured"},
    {"mean_boolean_present",
     [](Json& r, auto&) { r["measurements"]["generationTokensPerSecond"]["mean"] = true; },
     "canRun", "measurements-present", "UNKNOWN", "Throughput missing from llama-bench output"},
    {"prompt_unknown",
     [](Json& r, auto&) { r["measurements"]["promptTokensPerSecond"]["mean"] = "UNKNOWN"; },
     "usable", "prompt-processing", "UNKNOWN", "promptTokensPerSecond not measured"},
    {"zero_throughput",
     [](Json& r, auto&) { r["measurements"]["promptTokensPerSecond"]["mean"] = 0; },
     "canRun", "measurements-present", "FAIL", "Non-positive throughput reported"},
    {"not_completed_measurements", [](Json& r, auto&) { r["outcome"]["status"] = "TIMEOUT"; },
     "canRun", "measurements-present", "FAIL", "No measurements: the benchmark did not complete"},
    {"samples_short",
     [](Json& r, auto&) { r["measurements"]["promptTokensPerSecond"]["samples"] = Json::array({1, 2, 3, 4}); },
     "usable", "measurement-stability", "UNKNOWN",
     "Samples missing or incomplete; stability cannot be established"},
    {"samples_unknown",
     [](Json& r, auto&) { r["measurements"]["generationTokensPerSecond"]["samples"] = "UNKNOWN"; },
     "usable", "measurement-stability", "UNKNOWN",
     "Samples missing or incomplete; stability cannot be established"},
    {"cv_exactly_maximum",
     [](Json& r, auto&) {
       // 4.0 / 40.0 is exactly 0.100, the limit, and still passes, so the bound is inclusive;
       // cv_above_maximum's 8.5 / 42.5 = 0.200 fails it.
       r["measurements"]["generationTokensPerSecond"]["mean"] = 40.0;
       r["measurements"]["generationTokensPerSecond"]["stddev"] = 4.0;
     },
     "usable", "measurement-stability", "PASS", "Worst stddev/mean 0.100 with all 5 repetitions"},
    {"cv_above_maximum",
     [](Json& r, auto&) { r["measurements"]["generationTokensPerSecond"]["stddev"] = 8.5; },
     "usable", "measurement-stability", "UNKNOWN",
     "Repetitions disagree (stddev/mean 0.200); measurement not trustworthy"},
    // Every digit and the three decimals, however large the ratio.
    {"cv_extreme",
     [](Json& r, auto&) {
       // 1.5e300 / 1e-7 is about 1.5e307, still finite, so the whole integer part is printed.
       r["measurements"]["generationTokensPerSecond"]["mean"] = 1e-7;
       r["measurements"]["generationTokensPerSecond"]["stddev"] = 1.5e300;
     },
     "usable", "measurement-stability", "UNKNOWN",
     "Repetitions disagree (stddev/mean "
     "150000000000000016615661865926466900033533812292257015011100477620667939376471555584834182"
     "484972526735776615699349516943485736757058424462285745426749171524590695983890635193178588"
     "781682525412446540487531969905637540522023398847716423215207086589103850590468618007803961"
     "34450590798212222715104280072540913664.000"
     "); measurement not trustworthy"},
    // A ratio beyond the largest double cannot be recorded as a number.
    {"cv_infinite",
     [](Json& r, auto&) {
       // 1e300 / 1e-10 overflows to infinity, and stability then reports the same detail as
       // missing samples.
       r["measurements"]["generationTokensPerSecond"]["mean"] = 1e-10;
       r["measurements"]["generationTokensPerSecond"]["stddev"] = 1e300;
     },
     "usable", "measurement-stability", "UNKNOWN",
     "Samples missing or incomplete; stability cannot be established"},
};

class CriterionCaseTest : public ::testing::TestWithParam<Case> {};

// Each row starts from a fresh passing result and GPU plan, so no change leaks into the next row.
TEST_P(CriterionCaseTest, GivesStateAndDetail) {
  const Case& c = GetParam();
  Json result = passing_result();
  std::optional<Json> plan = gpu_plan();
  c.change(result, plan);
  Json record = classify(result, plan);
  const Json& criterion = find(record[c.block], c.id);
  EXPECT_EQ(criterion["status"], c.status);
  EXPECT_EQ(criterion["detail"], c.detail);
}

// The lambda turns each row's name into the test name, so names must be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(Table, CriterionCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuickClassifierTest, EvidenceValues) {
  Json r = passing_result();
  r["measurements"]["generationTokensPerSecond"]["mean"] = 42;  // an integer
  r["measurements"]["promptTokensPerSecond"]["samples"] = Json::array({1, 2});
  Json c = classify(r, gpu_plan());
  const Json& present = find(c["canRun"], "measurements-present")["evidence"];
  EXPECT_TRUE(present["generationMean"].is_number_float());
  // Means are recorded as floating-point numbers even when the result held an integer.
  EXPECT_EQ(present["generationMean"], 42.0);
  const Json& gen = find(c["usable"], "generation-speed")["evidence"];
  EXPECT_TRUE(gen["mean"].is_number_float());
  // The minimum keeps the kind of number written in the policy; see MinimumPrintsAsWrittenInKind.
  EXPECT_TRUE(gen["minimum"].is_number_integer());
  // Reported even though the sample set is incomplete.
  const Json& stability = find(c["usable"], "measurement-stability")["evidence"];
  // With only two prompt samples the ratio is still computed: generation's 0.5/42 is worse than
  // prompt's 5/512.37.
  EXPECT_NEAR(stability["worstCoefficientOfVariation"].get<double>(), 0.5 / 42, 1e-12);
  // repetitions comes from the plan's profile, not from the two samples present.
  EXPECT_EQ(stability["repetitions"], 5);
  Json failure = {{"classification", "HASH_MISMATCH"}, {"message", "bad"}};
  r["outcome"] = {{"status", "ARTIFACT_FAILURE"}, {"failure", failure}};
  c = classify(r, gpu_plan());
  // The outcome's failure object appears whole in the artifacts-verified evidence.
  EXPECT_EQ(find(c["canRun"], "artifacts-verified")["evidence"]["artifactFailure"], failure);
  EXPECT_EQ(find(c["canRun"], "intended-execution")["evidence"]["offload"],
            r["execution"]["offload"]);
}

// Null, an empty object, a string or an array as result, with a plan that is not an object, must
// give NO verdicts, not an exception.
TEST(QuickClassifierTest, MalformedInputsNeverThrow) {
  for (const Json& result : {Json(nullptr), Json::object(), Json("x"), Json::array()}) {
    Json c = classify(result, Json("not a plan"));
    EXPECT_EQ(c["canRun"]["verdict"], "NO");
    EXPECT_EQ(c["usable"]["verdict"], "NO");
  }
}

// A bare criterion carrying only the fields this verdict_of table sets.
Json crit(bool critical, const char* status) {
  return {{"id", "x"}, {"critical", critical}, {"status", status}};
}

// Per the rows: any critical FAIL gives NO; otherwise a critical UNKNOWN or NOT_MEASURED gives
// UNKNOWN; all critical PASS gives YES. Non-critical criteria never change the verdict, and with
// no critical criterion it is UNKNOWN.
TEST(VerdictRuleTest, CriticalCriteriaDecide) {
  struct Row {
    Json criteria;
    const char* verdict;
  } rows[] = {
      {Json::array({crit(true, "PASS"), crit(true, "PASS")}), "YES"},
      {Json::array({crit(true, "PASS"), crit(true, "UNKNOWN")}), "UNKNOWN"},
      {Json::array({crit(true, "PASS"), crit(true, "UNKNOWN"), crit(true, "FAIL")}), "NO"},
      {Json::array({crit(true, "PASS"), crit(true, "NOT_MEASURED")}), "UNKNOWN"},
      {Json::array({crit(true, "PASS"), crit(false, "FAIL"), crit(false, "UNKNOWN")}), "YES"},
      {Json::array({crit(false, "PASS")}), "UNKNOWN"},
      {Json::array(), "UNKNOWN"},
  };
  for (const Row& row : rows) EXPECT_EQ(verdict_of(row.criteria), row.verdict) << row.criteria;
}

// Missing offload evidence makes intended-execution UNKNOWN, so canRun is UNKNOWN and usable's
// leading criterion carries that status and detail.
TEST(QuickClassifierTest, UnknownCanRunPutsUnknownCriterionFirst) {
  Json r = passing_result();
  r["execution"]["offload"] = "UNKNOWN";
  Json c = classify(r, gpu_plan());
  EXPECT_EQ(c["canRun"]["verdict"], "UNKNOWN");
  EXPECT_EQ(c["usable"]["criteria"][0]["status"], "UNKNOWN");
  EXPECT_EQ(c["usable"]["criteria"][0]["detail"], "CAN RUN is UNKNOWN");
  EXPECT_EQ(c["usable"]["verdict"], "UNKNOWN");
}

// Writes policy variants into a per-test temporary directory; write removes the old file first so
// each call holds exactly the given text.
class PolicyFileTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& text) {
    fs::path p = dir_ / "policy.json";
    fs::remove(p);
    testing::write_text(p, text);
    return p;
  }
  // A parsed copy of the shipped policy for tests to edit and write back.
  Json shipped() { return parse_json(read_file(policy_path())); }
  TempDir dir_;
};

// A trailing space changes the file digest but not the parsed policy, so once the digests are
// equalised the records match.
TEST_F(PolicyFileTest, OneByteChangesOnlyTheDigest) {
  std::string text = read_file(policy_path());
  Json a = classify_quick(passing_result(), gpu_plan(), write(text));
  Json b = classify_quick(passing_result(), gpu_plan(), write(text + " "));
  EXPECT_NE(a["policy"]["sha256"], b["policy"]["sha256"]);
  b["policy"]["sha256"] = a["policy"]["sha256"];
  EXPECT_EQ(a, b);
}

// Thresholds print as written: 10.0 stays 10.0 and is a float in evidence, and 99.5 prints as
// 99.5.
TEST_F(PolicyFileTest, MinimumPrintsAsWrittenInKind) {
  Json p = shipped();
  p["usable"]["thresholds"]["minimumGenerationTokensPerSecond"] = 10.0;
  p["usable"]["thresholds"]["minimumPromptTokensPerSecond"] = 99.5;
  Json c = classify_quick(passing_result(), gpu_plan(), write(write_pretty(p)));
  EXPECT_EQ(find(c["usable"], "generation-speed")["detail"], "42.50 tok/s >= 10.0");
  EXPECT_EQ(find(c["usable"], "prompt-processing")["detail"], "512.37 tok/s >= 99.5");
  EXPECT_TRUE(find(c["usable"], "generation-speed")["evidence"]["minimum"].is_number_float());
}

// The canRun list is reversed in the file and the record follows it, putting plan-executed first.
// no-error-state, made non-critical, still fails on CPU_FALLBACK but no longer stops usable from
// being YES.
TEST_F(PolicyFileTest, CriticalFlagsAndOrderComeFromTheFile) {
  Json p = shipped();
  std::reverse(p["canRun"]["criteria"].begin(), p["canRun"]["criteria"].end());
  p["canRun"]["criteria"].push_back({{"id", "something-else"}, {"critical", true}});
  for (Json& spec : p["usable"]["criteria"]) {
    if (spec["id"] == "no-error-state") spec["critical"] = false;
  }
  Json r = passing_result();
  r["outcome"]["status"] = "CPU_FALLBACK";
  r["execution"]["offload"] = {{"layersOffloaded", 33}, {"layersTotal", 33}};
  Json c = classify_quick(r, gpu_plan(), write(write_pretty(p)));
  EXPECT_EQ(c["canRun"]["criteria"][0]["id"], "plan-executed");
  EXPECT_EQ(c["canRun"]["criteria"].size(), 5u);
  EXPECT_EQ(find(c["usable"], "no-error-state")["status"], "FAIL");
  EXPECT_EQ(c["usable"]["verdict"], "YES");
}

// Each edit drops a required key, gives a field the wrong type, or shortens or changes a criterion
// list; each must raise PolicyError.
TEST_F(PolicyFileTest, BrokenPoliciesAreRefused) {
  std::vector<std::function<void(Json&)>> breaks = {
      [](Json& p) { p.erase("version"); },
      [](Json& p) { p.erase("recommended"); },
      [](Json& p) { p["canRun"].erase("id"); },
      [](Json& p) { p["usable"]["thresholds"]["maximumCoefficientOfVariation"] = "0.1"; },
      [](Json& p) { p["usable"]["thresholds"].erase("minimumPromptTokensPerSecond"); },
      [](Json& p) { p["canRun"]["criteria"].erase(0); },
      [](Json& p) { p["usable"]["criteria"][0]["critical"] = "yes"; },
      [](Json& p) { p["usable"]["criteria"][5].erase("statement"); },
  };
  for (size_t i = 0; i < breaks.size(); ++i) {
    Json p = shipped();
    breaks[i](p);
    EXPECT_THROW(load_classifier_policy(write(write_pretty(p))), PolicyError) << i;
  }
  // Truncated JSON and a missing file are also PolicyError from the loader.
  EXPECT_THROW(load_classifier_policy(write("{\"version\": ")), PolicyError);
  EXPECT_THROW(load_classifier_policy(dir_ / "absent.json"), PolicyError);
  // Through classify_quick the same missing file surfaces as ValueError instead.
  EXPECT_THROW(classify_quick(passing_result(), gpu_plan(), dir_ / "absent.json"), ValueError);
}

TEST(QuickClassifierTest, ShippedPolicyLoadsFromTheDataRoot) {
  ClassifierPolicy p = load_classifier_policy(policy_path());
  EXPECT_EQ(p.policy["version"], "quick-classifier-v1");
  // The digest is kept as a 64-character hex string.
  EXPECT_EQ(p.sha256.size(), 64u);
}

}  // namespace
}  // namespace brisvane
