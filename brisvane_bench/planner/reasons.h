// The reasons collector of one planning call: every decision of a plan is
// explained by a labelled reason, and every capability that could not be
// established is named once in the plan's `unknowns`.
//
// Not thread-safe; one collector belongs to one planning call.
#ifndef BRISVANE_PLANNER_REASONS_H_
#define BRISVANE_PLANNER_REASONS_H_

#include <string>

#include "brisvane_bench/core/json.h"

namespace brisvane {

class Reasons {
 public:
  explicit Reasons(std::string policy_version) : policy_version_(std::move(policy_version)) {}

  // {"kind": "FACT", "statement", "source"}; |source| may be null.
  void fact(const std::string& statement, const Json& source);
  // {"kind": "POLICY", "rule", "policy" (the policy version), "statement"}.
  void policy(const std::string& rule, const std::string& statement);
  // {"kind": "UNKNOWN", "capability", "statement"}; |capability| also joins
  // the unknowns list unless it is there already.
  void unknown(const std::string& capability, const std::string& statement);

  // The entries and the unknowns, in order of addition.
  const Json& entries() const { return entries_; }
  const Json& unknowns() const { return unknowns_; }

 private:
  std::string policy_version_;
  Json entries_ = Json::array();
  Json unknowns_ = Json::array();
};

// A raw value as the planner quotes it in statements: strings as
// artifacts::quote_literal() writes them, null as None, booleans as True
// and False, numbers in their JSON form.
std::string quote_raw(const Json& value);

// A list of strings as "['a', 'b']" (each quoted as quote_raw does).
std::string quote_list(const Json& values);

}  // namespace brisvane

#endif  // BRISVANE_PLANNER_REASONS_H_
