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
#include <string_view>

#include "brisvane_bench/artifacts/catalogue.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/planner/capabilities.h"
#include "brisvane_bench/planner/policy.h"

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

// The discovery plan:
//   header (schema, schemaVersion, planner, catalogue, capabilitiesSha256,
//   capabilities), status "DISCOVER", discoveryRuntime, reasons, unknowns,
//   decisionId (null), planId
// or a refusal (UNKNOWN_PLATFORM, NO_RUNTIME_FOR_PLATFORM):
//   header, status "REFUSED", refusal {code, statement}, reasons, unknowns,
//   decisionId (null), planId.
Json discovery_runtime(const Capabilities& capabilities, const artifacts::Catalogue& catalogue,
                       const PlannerPolicy& policy);

// The plan:
//   header, status "PLANNED", target, artifacts, memoryBudget, profile,
//   classificationPolicy, diskRequiredBytes, reasons, unknowns, decision,
//   decisionId, planId
// or a refusal (UNKNOWN_PLATFORM, NO_RUNTIME_FOR_PLATFORM,
// NO_SUITABLE_DEVICE, INSUFFICIENT_MEMORY) shaped as above.
Json make_plan(const Capabilities& capabilities, const artifacts::Catalogue& catalogue,
               const PlannerPolicy& policy);

// |value| rounded to the nearest whole number, an exact half going to the
// even neighbour (2.5 -> 2, 3.5 -> 4).
int64_t round_half_even(double value);

// f as a whole percentage, rounded half to even: 0.8 -> "80%".
std::string percentage(double fraction);

}  // namespace brisvane

#endif  // BRISVANE_PLANNER_PLAN_H_
