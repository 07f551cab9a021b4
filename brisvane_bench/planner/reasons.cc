/*
 * Implements the reason collector and the quoting used in reason statements. Each adder builds a
 * PlanReason that fills only its kind's members and appends it, so entries keep the order of the
 * calls. POLICY reasons are stamped with the version the collector was built with. quote_raw and
 * quote_list render JSON values for use inside statements.
 */
#include "brisvane_bench/planner/reasons.h"

#include <algorithm>

#include "brisvane_bench/core/text.h"

namespace brisvane {

void Reasons::fact(const std::string& statement, const Json& source) {
  PlanReason entry;
  entry.kind = "FACT";
  entry.statement = statement;
  entry.source = source;
  entries_.push_back(std::move(entry));
}

void Reasons::policy(const std::string& rule, const std::string& statement) {
  PlanReason entry;
  entry.kind = "POLICY";
  entry.rule = rule;
  entry.policy = policy_version_;
  entry.statement = statement;
  entries_.push_back(std::move(entry));
}

void Reasons::unknown(const std::string& capability, const std::string& statement) {
  PlanReason entry;
  entry.kind = "UNKNOWN";
  entry.capability = capability;
  entry.statement = statement;
  entries_.push_back(std::move(entry));
  // The linear search keeps first-seen order: a capability reported twice adds two entries but
  // only one unknown.
  if (std::find(unknowns_.begin(), unknowns_.end(), capability) == unknowns_.end()) {
    unknowns_.push_back(capability);
  }
}

std::string quote_raw(const Json& value) {
  if (value.is_string()) return quote_literal(value.get<std::string>());
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  // Numbers and any other remaining values are written as hashing-style JSON text.
  return write_json(value, hashing_style());
}

std::string quote_list(const Json& values) {
  std::string out = "[";
  // An empty array gives "[]". Items that are not strings are quoted by quote_raw in the same way
  // as single values.
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_raw(values[i]);
  }
  return out + "]";
}

}  // namespace brisvane
