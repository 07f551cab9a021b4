/*
 * Assembles the version-0.1 result record from prebuilt sections. It first refuses any status that
 * is_status rejects, then sets the members in one fixed sequence, with the schema and tool
 * versions first.
 */
#include "brisvane_bench/schema/result.h"

#include <stdexcept>
#include <string>

#include "brisvane_bench/schema/vocabulary.h"

namespace brisvane {

Json build_result(Json run, Json workload, Json hardware, Json environment, Json benchmark,
                  Json measurements, std::string_view status, Json failure, Json raw_evidence) {
  // The status is checked before any member is set, so a refused status builds nothing.
  if (!is_status(status)) throw std::invalid_argument("Unknown status '" + std::string(status) + "'");
  Json r = Json::object();
  r["schemaVersion"] = SCHEMA_VERSION;
  r["brisvaneVeskVersion"] = BRISVANE_VESK_VERSION;
  r["run"] = std::move(run);
  r["workload"] = std::move(workload);
  r["hardware"] = std::move(hardware);
  r["environment"] = std::move(environment);
  r["benchmark"] = std::move(benchmark);
  r["measurements"] = std::move(measurements);
  r["status"] = status;
  r["failure"] = std::move(failure);
  r["rawEvidence"] = std::move(raw_evidence);
  return r;
}

}  // namespace brisvane
