// The CAN RUN and USABLE verdicts of a Quick run.
//
// The thresholds, criterion ids and critical flags are data of a versioned
// policy file; this unit supplies the evaluation rule of each criterion id.
// Classification is pure: the same result, plan and policy bytes always give
// the same record. A missing or malformed value in the result or plan turns
// into "UNKNOWN" or "FAIL" for the criteria that look at it, never an error.
#ifndef BRISVANE_CLASSIFY_QUICK_CLASSIFIER_H_
#define BRISVANE_CLASSIFY_QUICK_CLASSIFIER_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brisvane_bench/core/json.h"

namespace brisvane {

inline constexpr std::string_view CLASSIFICATION_SCHEMA = "brisvane.classification";
inline constexpr std::string_view CLASSIFICATION_SCHEMA_VERSION = "1.0.0";
inline constexpr std::string_view CLASSIFIER_POLICY_FILE = "quick-classifier-v1.json";

// Criterion states and verdicts.
inline constexpr std::string_view CRITERION_PASS = "PASS";
inline constexpr std::string_view CRITERION_FAIL = "FAIL";
inline constexpr std::string_view CRITERION_UNKNOWN = "UNKNOWN";
inline constexpr std::string_view CRITERION_NOT_MEASURED = "NOT_MEASURED";
inline constexpr std::string_view VERDICT_YES = "YES";
inline constexpr std::string_view VERDICT_NO = "NO";
inline constexpr std::string_view VERDICT_UNKNOWN = "UNKNOWN";

struct ClassifierPolicy {
  Json policy;         // the parsed file, member order kept
  std::string sha256;  // digest of the file's exact bytes
};

// <data root>/policies/quick-classifier-v1.json.
std::filesystem::path default_classifier_policy_path();

// Reads and checks the policy (the default file when |path| is absent).
// Throws PolicyError when the file cannot be read or parsed, or lacks one of
// the keys the classifier reads: version, canRun {id, criteria}, usable {id,
// criteria, thresholds with the three numbers}, recommended, and every
// required criterion id (with a boolean critical, and a statement for the
// two criteria Quick runs do not measure).
ClassifierPolicy load_classifier_policy(
    const std::optional<std::filesystem::path>& path = std::nullopt);

// The verdict rule shared by CAN RUN and USABLE: among critical criteria any
// "FAIL" gives "NO"; otherwise "YES" when there is at least one critical
// criterion and all of them "PASS"; otherwise "UNKNOWN". |criteria| is an
// array of criterion records (id, critical, status, ...).
std::string verdict_of(const Json& criteria);

// What the verdicts read from the final plan.
struct PlanFacts {
  bool planned = false;                  // the plan's status is PLANNED
  std::optional<double> gpu_layers;      // the target's layer count
  std::optional<long long> repetitions;  // the profile's repetitions
};

// The facts of a plan in its evidence form; a missing or malformed member
// leaves its fact absent (a non-integer repetitions count, a layer count
// that is not a number).
PlanFacts plan_facts_of(const Json& plan);

// The classification record of |result| (a Quick result record) and the
// facts of the final plan (absent when none was made or the caller must not
// use it). Never throws.
Json classify_quick_run(const Json& result, const std::optional<PlanFacts>& plan,
                        const ClassifierPolicy& policy);

// The classification record of |result| (a Quick result record) and |plan|
// (the final plan, absent when none was made or the caller must not use it).
// Loads the policy afresh on each call; throws what load_classifier_policy
// throws and nothing else.
Json classify_quick(const Json& result, const std::optional<Json>& plan,
                    const std::optional<std::filesystem::path>& policy_path = std::nullopt);

// As classify_quick, with a policy already loaded.
Json classify_quick_with(const Json& result, const std::optional<Json>& plan,
                         const ClassifierPolicy& policy);

}  // namespace brisvane

#endif  // BRISVANE_CLASSIFY_QUICK_CLASSIFIER_H_
