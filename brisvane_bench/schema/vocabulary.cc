/*
 * Membership tests over the shared status and outcome words, and builders for the two small JSON
 * objects records embed; a statistic that is not given becomes the "UNKNOWN" string rather than
 * null or zero.
 */
#include "brisvane_bench/schema/vocabulary.h"

#include <algorithm>

namespace brisvane {

bool is_status(std::string_view word) {
  return std::find(ALL_STATUSES.begin(), ALL_STATUSES.end(), word) != ALL_STATUSES.end();
}

bool is_quick_outcome(std::string_view word) {
  // A quick outcome is any benchmark status or one of the four run-level outcomes, so every status
  // word also passes here.
  return is_status(word) || word == OUTCOME_PLAN_REFUSED || word == OUTCOME_ARTIFACT_FAILURE ||
         word == OUTCOME_INSUFFICIENT_DISK || word == OUTCOME_INTERNAL_ERROR;
}

Json throughput_stat(std::string_view unit, std::optional<Json> mean, std::optional<Json> stddev,
                     std::optional<Json> samples) {
  Json out = Json::object();
  out["unit"] = unit;
  out["mean"] = mean ? *mean : Json(UNKNOWN);
  out["stddev"] = stddev ? *stddev : Json(UNKNOWN);
  out["samples"] = samples ? *samples : Json(UNKNOWN);
  return out;
}

Json telemetry_reading(const Json& value, std::string_view unit, std::string_view scope,
                       std::string_view source) {
  Json out = Json::object();
  out["value"] = value;
  out["unit"] = unit;
  out["scope"] = scope;
  out["source"] = source;
  return out;
}

}  // namespace brisvane
