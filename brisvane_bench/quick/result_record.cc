/*
 * Builds the starting evidence/result.json record of a Quick run, with every section present and
 * holding a placeholder so later stages only overwrite members. The order of the assignments below
 * is the key order of every result.json, so moving one changes the file format.
 */
#include "brisvane_bench/quick/result_record.h"

#include "brisvane_bench/schema/vocabulary.h"
#include "brisvane_bench/workloads/llm/outcome.h"

namespace brisvane {

// The same shape the benchmark's classified outcome has, so replacing the
// member never changes the record's layout.
Json empty_quick_measurements() { return empty_measurements(); }

Json initial_quick_result(const std::string& run_id, const std::string& started_at) {
  Json r = Json::object();
  r["schema"] = QUICK_RESULT_SCHEMA;
  r["schemaVersion"] = QUICK_RESULT_SCHEMA_VERSION;
  r["run"] = {{"id", run_id}, {"startedAt", started_at}, {"finishedAt", nullptr}};
  r["producer"] = {{"package", QUICK_PRODUCER_PACKAGE}, {"version", BRISVANE_VESK_VERSION}};
  r["protocol"] = {{"id", QUICK_PROTOCOL_ID}, {"profile", nullptr}};
  // The evidence level starts and stays at E1 here; host state is left UNKNOWN because no stage of
  // a Quick run qualifies it.
  r["evidenceQualification"] = {
      {"evidenceLevel", "E1"}, {"hostState", UNKNOWN}, {"rule", QUICK_EVIDENCE_RULE}};
  r["hardware"] = UNKNOWN;
  r["runtimeDevices"] = nullptr;
  r["plan"] = {{"discoveryFile", nullptr}, {"file", nullptr}, {"planId", nullptr},
               {"status", nullptr}};
  r["artifacts"] = {{"model", nullptr}, {"runtime", nullptr}};

  // The execution block starts unattempted: false and null mark a stage that never ran, while the
  // facts an engine run would report start as UNKNOWN.
  Json e = Json::object();
  e["attempted"] = false;
  e["engine"] = "llama-bench";
  e["engineVersion"] = UNKNOWN;
  e["command"] = nullptr;
  e["exitCode"] = UNKNOWN;
  e["timedOut"] = nullptr;
  e["crashed"] = nullptr;
  e["wallSeconds"] = UNKNOWN;
  e["offload"] = UNKNOWN;
  e["deviceUsed"] = UNKNOWN;
  e["backendUsed"] = UNKNOWN;
  e["declaredModelType"] = UNKNOWN;
  e["declaredParamCount"] = UNKNOWN;
  e["files"] = {{"devices", nullptr}, {"stdout", nullptr}, {"stderr", nullptr}};
  r["execution"] = std::move(e);

  r["measurements"] = empty_quick_measurements();
  // A run that stops before measuring still reads as not tested, with no failure recorded.
  r["outcome"] = {{"status", STATUS_NOT_TESTED}, {"failure", nullptr}};
  return r;
}

}  // namespace brisvane
