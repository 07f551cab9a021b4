// The methodology result record, schema version 0.1.
//
// schema/result.schema.json under the data root is the only statement of
// the record's shape; the builder here fixes the member order and refuses a
// status outside the eleven, nothing more.
#ifndef BRISVANE_SCHEMA_RESULT_H_
#define BRISVANE_SCHEMA_RESULT_H_

#include <string_view>

#include "brisvane_bench/core/json.h"

namespace brisvane {

inline constexpr std::string_view SCHEMA_VERSION = "0.1";

// {"schemaVersion": "0.1", "brisvaneVeskVersion": "0.1.0", "run", "workload",
//  "hardware", "environment", "benchmark", "measurements", "status",
//  "failure", "rawEvidence"}. Pure. Throws std::invalid_argument
// "Unknown status '<status>'" when |status| is not one of ALL_STATUSES.
Json build_result(Json run, Json workload, Json hardware, Json environment, Json benchmark,
                  Json measurements, std::string_view status, Json failure, Json raw_evidence);

}  // namespace brisvane

#endif  // BRISVANE_SCHEMA_RESULT_H_
