// The Quick planner policy: every product rule of the planner as data.
//
// The policy names runtimes and models by catalogue id, lists the targets
// per platform in order of preference, the model tiers from largest to
// smallest, the numeric rules and the benchmark profile. Loading checks it
// against the catalogue, so a policy that could lead to an unexecutable or
// inconsistent plan fails before any run starts.
//
// Usage:
//   artifacts::Catalogue catalogue = artifacts::load_catalogue();
//   PlannerPolicy policy = load_policy(catalogue);
//   double f = policy.rule("device-budget-v1").at("freeFraction").get<double>();
//
// A PlannerPolicy is immutable and may be shared between threads.
#ifndef BRISVANE_PLANNER_POLICY_H_
#define BRISVANE_PLANNER_POLICY_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brisvane_bench/artifacts/catalogue.h"
#include "brisvane_bench/core/json.h"

namespace brisvane {

// The policy's file, relative to the data root.
inline constexpr std::string_view PLANNER_POLICY_FILE = "policies/quick-planner-v1.json";
// The value the policy's `schema` member must have.
inline constexpr std::string_view PLANNER_POLICY_SCHEMA = "brisvane.quick-planner-policy";

class PlannerPolicy {
 public:
  PlannerPolicy(Json data, std::string sha256) : data_(std::move(data)), sha256_(std::move(sha256)) {}

  // The parsed document.
  const Json& data() const { return data_; }
  // SHA-256 over the file's exact bytes: the policy's identity in plans. Any
  // edit of the file, even of white space, changes it.
  const std::string& sha256() const { return sha256_; }
  // The document's `version`.
  std::string version() const;
  // The parameter object under |rule_id| in `rules`. Throws
  // std::invalid_argument naming the rule when it is absent.
  const Json& rule(std::string_view rule_id) const;

 private:
  Json data_;
  std::string sha256_;
};

// Reads |path| (default: <data root>/policies/quick-planner-v1.json) and
// returns parse_policy() of its bytes. A file that cannot be read throws
// FileError.
PlannerPolicy load_policy(const artifacts::Catalogue& catalogue,
                          const std::optional<std::filesystem::path>& path = std::nullopt);

// Checks the policy bytes against |catalogue|, in this order, the first
// failure ending the load:
//   1. bytes are UTF-8 JSON, else JsonError (not a PolicyError);
//   2. `schema` is "brisvane.quick-planner-policy", else
//      PolicyError "Not a Quick planner policy";
//   3. every artifact reference resolves (else artifacts::NotInCatalogue)
//      with the expected type, else
//      PolicyError "<id> is <actual type>, policy expects <expected type>";
//   4. per target: its runtime is a RUNTIME built for the target's os/arch,
//      else PolicyError "Target <id>: runtime is built for another platform";
//      with the target's backend, else
//      PolicyError "Target <id>: runtime lacks backend <backend>";
//   5. every discovery runtime is a RUNTIME;
//   6. every tier model is a MODEL, and minimum budgets strictly decrease,
//      else PolicyError "Tiers must be strictly ordered from largest to
//      smallest minimum budget";
//   7. cpu-ceiling-v1 (`maximumTier`, or `tier` when that is absent or empty)
//      and unknown-memory-fallback-v1 name a tier's model, else
//      PolicyError "Rule <rule id> names a model that is not a tier";
//   8. `profile` has id, engine, nDepth, nPrompt, nGen, repetitions and
//      timeoutSeconds, else PolicyError "Profile is incomplete".
//   9. every runtime named by a target or discovery has a `llama-bench`
//      entry point (checked with steps 4 and 5), else
//      PolicyError "<id>: runtime has no llama-bench entry point"; and the
//      numbers the plan and run compute with are in range, else
//      PolicyError "Planner policy member <path> must be ...": gpuLayers,
//      minimumBudgetBytes, reserveBytes (rules.disk-reserve-v1 required),
//      nDepth, nPrompt and nGen integers >= 0, repetitions an integer >= 1,
//      freeFraction and installedFraction numbers in (0, 1], timeoutSeconds
//      a number > 0.
// A member the checks need (targets, discovery, tiers, rules, the two rules
// of step 7, profile, a member of a target or tier) that is missing fails
// with std::invalid_argument naming it (not a PolicyError).
PlannerPolicy parse_policy(const artifacts::Catalogue& catalogue, std::string_view bytes);

}  // namespace brisvane

#endif  // BRISVANE_PLANNER_POLICY_H_
