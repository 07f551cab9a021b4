/*
 * Loads the planner policy file and checks it against the artifact catalogue before wrapping it in
 * a PlannerPolicy. parse_policy hashes the exact bytes, parses them, checks the schema, then runs
 * its checks in a fixed order: targets, discovery, tiers, rule tiers, profile keys, then numeric
 * ranges. The first failure throws, so no partly checked policy is ever returned. The member
 * helpers throw std::invalid_argument for an absent member, while every check of meaning throws
 * PolicyError. PlannerPolicy::rule reuses the same helper, so looking up an absent rule later
 * fails the same way.
 */
#include "brisvane_bench/planner/policy.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "brisvane_bench/core/data_root.h"
#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/core/files.h"

namespace brisvane {
namespace {

// |object|[key], or std::invalid_argument naming the missing member.
const Json& member(const Json& object, const std::string& key, const std::string& where) {
  // A non-object also lands here, so a target that is a string or a number is reported as missing
  // the key rather than as having the wrong type.
  if (!object.is_object() || !object.contains(key)) {
    throw std::invalid_argument("Planner policy is missing member " + where + key);
  }
  return object.at(key);
}

std::string string_member(const Json& object, const std::string& key, const std::string& where) {
  const Json& value = member(object, key, where);
  if (!value.is_string()) {
    throw std::invalid_argument("Planner policy member " + where + key + " is not a string");
  }
  return value.get<std::string>();
}

// Numbers the planner and the run compute with are checked here, so that a
// policy which would fail (or wrap) in the middle of a run fails at load.
void check_integer(const Json& object, const std::string& key, const std::string& where, int64_t minimum) {
  const Json& value = member(object, key, where);
  // Text without a minus sign parses as unsigned, which may exceed int64_t.
  const bool fits = value.is_number_integer() &&
                    (!value.is_number_unsigned() || value.get<uint64_t>() <= INT64_MAX) &&
                    value.get<int64_t>() >= minimum;
  // The unsigned test short-circuits before get<int64_t>(), so 2^63 and above are refused rather
  // than converted to int64_t. A fractional value such as 1.5 fails is_number_integer.
  if (!fits) {
    throw PolicyError("Planner policy member " + where + key + " must be an integer of at least " +
                      std::to_string(minimum));
  }
}

void check_fraction(const Json& object, const std::string& key, const std::string& where) {
  const Json& value = member(object, key, where);
  // Integers count as numbers here, so 1 passes as well as 1.0, while 0 and anything above 1 fail.
  if (!value.is_number() || !(value.get<double>() > 0.0 && value.get<double>() <= 1.0)) {
    throw PolicyError("Planner policy member " + where + key + " must be a number above 0 and at most 1");
  }
}

// Tier minimumBudgetBytes is not checked here; check_tiers checks it earlier, because it also
// needs the values to test their order.
void check_values(const Json& data) {
  for (const Json& target : member(data, "targets", "")) check_integer(target, "gpuLayers", "target.", 0);
  const Json& rules = member(data, "rules", "");
  check_fraction(member(rules, "device-budget-v1", "rules."), "freeFraction", "rules.device-budget-v1.");
  check_fraction(member(rules, "system-budget-v1", "rules."), "installedFraction", "rules.system-budget-v1.");
  check_integer(member(rules, "disk-reserve-v1", "rules."), "reserveBytes", "rules.disk-reserve-v1.", 0);
  const Json& profile = member(data, "profile", "");
  for (const char* key : {"nDepth", "nPrompt", "nGen"}) check_integer(profile, key, "profile.", 0);
  check_integer(profile, "repetitions", "profile.", 1);
  const Json& timeout = member(profile, "timeoutSeconds", "profile.");
  // Unlike the integer members, the timeout may be fractional: 0.5 passes, 0 fails.
  if (!timeout.is_number() || !(timeout.get<double>() > 0.0)) {
    throw PolicyError("Planner policy member profile.timeoutSeconds must be a number above 0");
  }
}

// A runtime the run will execute must name its benchmark entry point.
void check_runnable(const artifacts::CatalogueEntry& runtime) {
  // A missing entrypoints member yields an empty object, which then fails the contains test just
  // as a non-object value does.
  const Json entrypoints = runtime.metadata.value("entrypoints", Json::object());
  if (!entrypoints.is_object() || !entrypoints.contains("llama-bench") || !entrypoints["llama-bench"].is_string()) {
    throw PolicyError(runtime.id + ": runtime has no llama-bench entry point");
  }
}

const artifacts::CatalogueEntry& resolve(const artifacts::Catalogue& catalogue,
                                         const std::string& id, const std::string& type) {
  // An id absent from the catalogue throws artifacts::NotInCatalogue from get, before the type is
  // compared.
  const artifacts::CatalogueEntry& entry = catalogue.get(id);
  if (entry.type != type) {
    throw PolicyError(id + " is " + entry.type + ", policy expects " + type);
  }
  return entry;
}

bool contains_string(const Json& list, const std::string& value) {
  if (!list.is_array()) return false;
  // Only string items can match, and the comparison is exact text, case included.
  return std::any_of(list.begin(), list.end(),
                     [&](const Json& item) { return item.is_string() && item == value; });
}

void check_targets(const artifacts::Catalogue& catalogue, const Json& targets) {
  for (const Json& target : targets) {
    const std::string id = string_member(target, "id", "target.");
    const artifacts::CatalogueEntry& runtime =
        resolve(catalogue, string_member(target, "runtime", "target."), "RUNTIME");
    check_runnable(runtime);
    const Json platform = runtime.metadata.value("platform", Json::object());
    // The platform must be an object whose os and arch equal the target's as JSON values. A
    // missing key compares null and fails. When platform is not an object, the PolicyError is
    // thrown before the target's own os is looked up.
    if (!platform.is_object() || platform.value("os", Json()) != member(target, "os", "target.") ||
        platform.value("arch", Json()) != member(target, "arch", "target.")) {
      throw PolicyError("Target " + id + ": runtime is built for another platform");
    }
    const std::string backend = string_member(target, "backend", "target.");
    if (!contains_string(runtime.metadata.value("backends", Json::array()), backend)) {
      throw PolicyError("Target " + id + ": runtime lacks backend " + backend);
    }
  }
}

void check_discovery(const artifacts::Catalogue& catalogue, const Json& discovery) {
  for (auto it = discovery.begin(); it != discovery.end(); ++it) {
    // Every other member is either one runtime id or an object whose values are runtime ids. An
    // element that is not a string throws the JSON library's type error, not a PolicyError.
    if (it.key() == "rule" || it.key() == "description") continue;
    if (it.value().is_object()) {
      for (const Json& id : it.value()) check_runnable(resolve(catalogue, id.get<std::string>(), "RUNTIME"));
    } else {
      check_runnable(resolve(catalogue, it.value().get<std::string>(), "RUNTIME"));
    }
  }
}

void check_tiers(const artifacts::Catalogue& catalogue, const Json& tiers) {
  std::vector<int64_t> budgets;
  for (const Json& tier : tiers) {
    resolve(catalogue, string_member(tier, "model", "tier."), "MODEL");
    check_integer(tier, "minimumBudgetBytes", "tier.", 0);
    // Reading the value as int64_t is sound only because check_integer above has ensured it fits.
    budgets.push_back(member(tier, "minimumBudgetBytes", "tier.").get<int64_t>());
  }
  for (size_t i = 1; i < budgets.size(); ++i) {
    // Budgets of 8, 4, 4 fail at the third tier, since equal budgets are not strictly decreasing.
    // An empty or single-tier list passes.
    if (budgets[i] >= budgets[i - 1]) {
      throw PolicyError("Tiers must be strictly ordered from largest to smallest minimum budget");
    }
  }
}

void check_rule_tiers(const Json& rules, const Json& tiers) {
  for (const std::string rule_id : {"cpu-ceiling-v1", "unknown-memory-fallback-v1"}) {
    const Json& rule = member(rules, rule_id, "rules.");
    Json model = rule.value("maximumTier", Json());
    // check_tiers has already required a string model for every tier, so if both keys are absent
    // the null here matches no tier and fails.
    if (model.is_null() || model == "") model = rule.value("tier", Json());
    const bool is_tier = std::any_of(tiers.begin(), tiers.end(), [&](const Json& tier) {
      return tier.value("model", Json()) == model;
    });
    if (!is_tier) throw PolicyError("Rule " + rule_id + " names a model that is not a tier");
  }
}

}  // namespace

// parse_policy does not check version, so a document without a string version throws from the JSON
// library here rather than at load.
std::string PlannerPolicy::version() const { return data_.at("version").get<std::string>(); }

const Json& PlannerPolicy::rule(std::string_view rule_id) const {
  return member(member(data_, "rules", ""), std::string(rule_id), "rules.");
}

PlannerPolicy load_policy(const artifacts::Catalogue& catalogue,
                          const std::optional<std::filesystem::path>& path) {
  const std::filesystem::path file = path ? *path : data_root() / PLANNER_POLICY_FILE;
  return parse_policy(catalogue, read_file(file));
}

PlannerPolicy parse_policy(const artifacts::Catalogue& catalogue, std::string_view bytes) {
  // The hash is taken before parsing, so the policy's identity covers the exact bytes, white space
  // included.
  const std::string sha256 = sha256_hex(bytes);
  Json data = parse_json(bytes);
  if (!data.is_object() || data.value("schema", Json()) != PLANNER_POLICY_SCHEMA) {
    throw PolicyError("Not a Quick planner policy");
  }
  check_targets(catalogue, member(data, "targets", ""));
  check_discovery(catalogue, member(data, "discovery", ""));
  const Json& tiers = member(data, "tiers", "");
  check_tiers(catalogue, tiers);
  check_rule_tiers(member(data, "rules", ""), tiers);
  const Json& profile = member(data, "profile", "");
  // Only presence is checked here. The numeric members get their ranges in check_values, while id
  // and engine are not type-checked.
  for (const char* key : {"id", "nGen", "engine", "nDepth", "nPrompt", "repetitions",
                          "timeoutSeconds"}) {
    // A profile that is not an object fails here with PolicyError, not with std::invalid_argument.
    if (!profile.is_object() || !profile.contains(key)) throw PolicyError("Profile is incomplete");
  }
  check_values(data);
  return PlannerPolicy(std::move(data), sha256);
}

}  // namespace brisvane
