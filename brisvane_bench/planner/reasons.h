// The reasons collector of one planning call: every decision of a plan is
// explained by a labelled reason, and every capability that could not be
// established is named once in the plan's `unknowns`.
//
// Not thread-safe; one collector belongs to one planning call.
#ifndef BRISVANE_PLANNER_REASONS_H_
#define BRISVANE_PLANNER_REASONS_H_

#include <string>
#include <vector>

#include "brisvane_bench/core/json.h"

namespace brisvane {

// One labelled reason of a plan. Members by kind, in the evidence order:
//   FACT     kind, statement, source (any JSON value; null when unknown)
//   POLICY   kind, rule, policy (the policy version), statement
//   UNKNOWN  kind, capability, statement
struct PlanReason {
  std::string kind;  // "FACT", "POLICY" or "UNKNOWN"
  std::string statement;
  Json source;             // FACT only
  std::string rule;        // POLICY only
  std::string policy;      // POLICY only
  std::string capability;  // UNKNOWN only

  Json to_json() const;
};

class Reasons {
 public:
  explicit Reasons(std::string policy_version) : policy_version_(std::move(policy_version)) {}

  // A FACT; |source| may be null.
  void fact(const std::string& statement, const Json& source);
  // A POLICY reason under |rule| of this collector's policy version.
  void policy(const std::string& rule, const std::string& statement);
  // An UNKNOWN; |capability| also joins the unknowns list unless it is
  // there already.
  void unknown(const std::string& capability, const std::string& statement);

  // The entries and the unknowns, in order of addition.
  const std::vector<PlanReason>& entries() const { return entries_; }
  const std::vector<std::string>& unknowns() const { return unknowns_; }

 private:
  std::string policy_version_;
  std::vector<PlanReason> entries_;
  std::vector<std::string> unknowns_;
};

// A raw value as the planner quotes it in statements: strings as
// quote_literal() writes them, null as None, booleans as True
// and False, numbers in their JSON form.
std::string quote_raw(const Json& value);

// A list of strings as "['a', 'b']" (each quoted as quote_raw does).
std::string quote_list(const Json& values);

}  // namespace brisvane

#endif  // BRISVANE_PLANNER_REASONS_H_
