// The two-phase Quick planner.
//
//   1. discovery_runtime(): from OS-level facts alone, which catalogued
//      runtime to acquire so that llama.cpp can list the devices. Status
//      "DISCOVER" (or "REFUSED").
//   2. make_plan(): with llama.cpp's device report folded into the
//      capabilities, the target, backend, device, memory budget, model tier
//      and profile. Status "PLANNED" (or "REFUSED").
//
// Both are pure functions of (capabilities, catalogue, policy): no clock,
// randomness, machine identity, file or network access. Neither throws for
// any capabilities; every failure is a REFUSED plan with a refusal code and
// statement, carrying the reasons collected up to that point. They rely on
// the checks load_policy() made (ids resolve, tiers ordered, rule tiers
// exist) and do not repeat them.
//
// Every plan carries `planId`, the SHA-256 of the hashing canonical text of
// the whole plan (every member but planId itself, so free disk and free
// device memory show). A PLANNED plan also carries its `decision` and
// `decisionId`, the SHA-256 of the decision alone: the comparability-
// relevant inputs (platform, target, hardware class, artifacts, profile,
// classification policy, policy SHA-256), without free disk, free memory,
// budget, catalogue hash, capabilities digest or reasons. Runs with equal
// decisionIds are comparable. DISCOVER and REFUSED plans have decisionId
// null and no decision.
#ifndef BRISVANE_PLANNER_PLAN_H_
#define BRISVANE_PLANNER_PLAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisvane_bench/artifacts/catalogue.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/planner/capabilities.h"
#include "brisvane_bench/planner/policy.h"
#include "brisvane_bench/planner/reasons.h"

namespace brisvane {

inline constexpr std::string_view PLAN_SCHEMA = "brisvane.quick-plan";
inline constexpr std::string_view PLAN_SCHEMA_VERSION = "1.1.0";
inline constexpr std::string_view DECISION_SCHEMA = "brisvane.quick-decision";
inline constexpr std::string_view DECISION_VERSION = "1.0.0";
inline constexpr int64_t GIB = 1073741824;
inline constexpr int64_t MIB = 1048576;

// Plan statuses.
inline constexpr std::string_view PLAN_DISCOVER = "DISCOVER";
inline constexpr std::string_view PLAN_PLANNED = "PLANNED";
inline constexpr std::string_view PLAN_REFUSED = "REFUSED";

// Refusal codes.
inline constexpr std::string_view REFUSAL_UNKNOWN_PLATFORM = "UNKNOWN_PLATFORM";
inline constexpr std::string_view REFUSAL_NO_RUNTIME_FOR_PLATFORM = "NO_RUNTIME_FOR_PLATFORM";
inline constexpr std::string_view REFUSAL_NO_SUITABLE_DEVICE = "NO_SUITABLE_DEVICE";
inline constexpr std::string_view REFUSAL_INSUFFICIENT_MEMORY = "INSUFFICIENT_MEMORY";

// The artifact summary of a plan: the catalogue's pin.
struct PlanArtifact {
  std::string id;
  std::string sha256;
  int64_t size_bytes = 0;
  std::string license;  // SPDX id
};

// The runtime device a GPU target was planned on.
struct PlanDevice {
  std::string device_id;
  std::string name;
  std::string vendor;    // normalized, possibly "UNKNOWN"
  std::string selector;  // passed to llama-bench to pick the device
};

struct PlanTarget {
  std::string id;
  std::string backend;
  int64_t gpu_layers = 0;             // -ngl; above 0 requires an accelerator
  std::optional<PlanDevice> device;  // absent for a CPU target
};

// The benchmark profile: the values the run uses, and the policy's profile
// object whole (it is copied into the plan as it stands).
struct PlanProfile {
  std::string id;
  int64_t n_depth = 0;
  int64_t n_prompt = 0;
  int64_t n_gen = 0;
  int64_t repetitions = 0;
  double timeout_seconds = 0;
  Json document;
};

// What a PLANNED plan decides; absent in DISCOVER and REFUSED plans.
struct PlannedRun {
  PlanTarget target;
  PlanArtifact model;
  PlanArtifact runtime;
  Json runtime_validation;  // the catalogue's validation record, copied
  bool runtime_validated_for_target = false;
  std::optional<int64_t> budget_bytes;  // absent: "UNKNOWN"
  std::string budget_basis;             // "device-free-memory", "system-memory", "unknown"
  PlanProfile profile;
  Json classification_policy;
  int64_t disk_required_bytes = 0;
  Json decision;  // the comparability record hashed into decision_id
  std::string decision_id;
};

// A plan of either phase. Immutable once the planner returns it. The
// evidence form (to_json) is what plan-discovery.json and plan.json hold:
//   header (schema, schemaVersion, planner, catalogue, capabilitiesSha256,
//   capabilities), then by status
//   DISCOVER  status, discoveryRuntime, reasons, unknowns, decisionId (null)
//   REFUSED   status, refusal {code, statement}, reasons, unknowns,
//             decisionId (null)
//   PLANNED   status, target, artifacts, memoryBudget, profile,
//             classificationPolicy, diskRequiredBytes, reasons, unknowns,
//             decision, decisionId
//   and planId last.
struct Plan {
  std::string status;  // PLAN_DISCOVER, PLAN_PLANNED or PLAN_REFUSED
  std::string policy_version;
  std::string policy_sha256;
  std::string normalization;
  std::string catalogue_version;
  std::string catalogue_sha256;
  std::string capabilities_sha256;
  Json capabilities;
  std::optional<std::string> discovery_runtime;  // DISCOVER only
  std::optional<std::string> refusal_code;       // REFUSED only
  std::optional<std::string> refusal_statement;  // REFUSED only
  std::optional<PlannedRun> planned;             // PLANNED only
  std::vector<PlanReason> reasons;
  std::vector<std::string> unknowns;
  std::string plan_id;  // SHA-256 of the canonical evidence form without planId

  bool is_planned() const { return status == PLAN_PLANNED; }
  bool is_refused() const { return status == PLAN_REFUSED; }
  // The evidence form, members in the order above.
  Json to_json() const;
};

// The discovery plan (DISCOVER with discovery_runtime) or a refusal
// (UNKNOWN_PLATFORM, NO_RUNTIME_FOR_PLATFORM).
Plan discovery_runtime(const Capabilities& capabilities, const artifacts::Catalogue& catalogue,
                       const PlannerPolicy& policy);

// The plan (PLANNED with |planned|) or a refusal (UNKNOWN_PLATFORM,
// NO_RUNTIME_FOR_PLATFORM, NO_SUITABLE_DEVICE, INSUFFICIENT_MEMORY).
Plan make_plan(const Capabilities& capabilities, const artifacts::Catalogue& catalogue,
               const PlannerPolicy& policy);

// |value| rounded to the nearest whole number, an exact half going to the
// even neighbour (2.5 -> 2, 3.5 -> 4).
int64_t round_half_even(double value);

// f as a whole percentage, rounded half to even: 0.8 -> "80%".
std::string percentage(double fraction);

}  // namespace brisvane

#endif  // BRISVANE_PLANNER_PLAN_H_
