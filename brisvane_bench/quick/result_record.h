// The Quick result record: evidence/result.json of every Quick run.
//
// The run builds the initial record at its start and fills it stage by stage;
// every field a stage never reached keeps its initial value ("UNKNOWN",
// "UNAVAILABLE", or null for a stage that never happened). The member order
// is part of the format: replacing a member (json["measurements"] = ...)
// keeps its place, so result.json always lists the keys in this order.
#ifndef BRISVANE_QUICK_RESULT_RECORD_H_
#define BRISVANE_QUICK_RESULT_RECORD_H_

#include <string>
#include <string_view>

#include "brisvane_bench/core/json.h"

namespace brisvane {

inline constexpr std::string_view QUICK_RESULT_SCHEMA = "brisvane.quick-result";
inline constexpr std::string_view QUICK_RESULT_SCHEMA_VERSION = "1.0.0";
inline constexpr std::string_view QUICK_PROTOCOL_ID = "brisvane-quick-v1";
inline constexpr std::string_view QUICK_PRODUCER_PACKAGE = "brisvane-vesk";
inline constexpr std::string_view QUICK_EVIDENCE_RULE =
    "Quick runs are capped at E1: one local run on a host whose state is not qualified. "
    "Trust levels are assigned by the receiving service.";

// The measurements of a run that measured nothing: both throughput
// statistics "UNKNOWN", durationSeconds "UNKNOWN", memory, power and
// temperature "UNAVAILABLE".
Json empty_quick_measurements();

// The record with every field at its initial value, in the format's order.
Json initial_quick_result(const std::string& run_id, const std::string& started_at);

}  // namespace brisvane

#endif  // BRISVANE_QUICK_RESULT_RECORD_H_
