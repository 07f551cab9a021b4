/*
 * Lifts a standard-ai-v0.1 run directory, which carries no seal, into a local envelope. lift()
 * checks schemaVersion, then validates result.json against the v0.1 result schema. On failure it
 * refuses the lift and quotes at most three errors. lift_body() maps result.json members through
 * the Tracer and marks the fields v0.1 never recorded as unrecorded with reasons. The source
 * section receives a fixed NOT_SEALED seal object instead of a verified seal. detect() checks only
 * the version.
 */
#include "brisvane_bench/evidence/adapters/standard_ai_v01.h"

#include "brisvane_bench/core/data_root.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/evidence/envelope.h"
#include "brisvane_bench/evidence/trace.h"
#include "brisvane_bench/jsonschema/validator.h"

namespace brisvane::evidence::standard_ai_v01 {
namespace {

constexpr const char* kResult = "result.json";
// At most this many schema errors are quoted in the refusal message, and the rest are left out.
constexpr size_t kShownSchemaErrors = 3;

// Compiled once per process and path, like the envelope schema.
const jsonschema::Schema& result_schema(const std::optional<fs::path>& path) {
  // Without |path|, the schema is read from RESULT_SCHEMA_FILE under data_root().
  return load_schema_once(path ? *path : data_root() / RESULT_SCHEMA_FILE, "result schema");
}

// Only schemaVersion decides the format. A missing member reads as null and does not match.
bool is_v01(const Json& result) {
  return result.is_object() && result.value("schemaVersion", Json()) == SOURCE_SCHEMA_VERSION;
}

// |result| is inspected only for the shape of the command; every copy goes through the tracer's
// result.json. Takes have no presence check, and schema validation in lift() runs before this.
void lift_body(Tracer& t, const Json& result) {
  auto take = [&](const std::string& field, const std::string& pointer, const std::string& transform = "identity") {
    t.take(field, kResult, pointer, transform);
  };
  take("/run/startedAt", "/run/startedAt");
  take("/run/finishedAt", "/run/finishedAt");
  take("/outcome/state", "/status", "map:standard-ai-v0.1-status");
  take("/outcome/sourceStatus", "/status");
  take("/outcome/failure", "/failure");
  t.unrecorded("/evidenceQualification/evidenceLevel",
               "standard-ai-v0.1 predates E0-E4 evidence levels; none was assigned at run time");
  t.unrecorded("/evidenceQualification/hostState",
               "standard-ai-v0.1 does not qualify host state (LAB_CLEAN/REAL_WORLD_DEV)");
  // Unlike the other formats, v0.1 also carries machineId for the host.
  for (const char* key : {"os", "osVersion", "kernel", "arch", "machineId"}) {
    take(std::string("/host/") + key, std::string("/hardware/host/") + key);
  }
  take("/hardware/cpu", "/hardware/cpu");
  take("/hardware/memory", "/hardware/memory");
  take("/hardware/accelerators", "/hardware/accelerators");
  take("/software/runtime/name", "/benchmark/engine");
  take("/software/runtime/version", "/environment/runtime/llamaCppVersion");
  take("/software/runtime/commit", "/environment/runtime/llamaCppCommit");
  take("/software/runtime/buildNumber", "/environment/runtime/llamaBenchBuildNumber");
  take("/software/runtime/backends", "/environment/runtime/backendsCompiled");
  t.unrecorded("/software/runtime/binarySha256", "standard-ai-v0.1 results do not record the runtime binary hash");
  // A run that never started llama-bench (llama-bench missing, no model
  // configured) records an empty command: there is no binary path to take,
  // and the run directory the product wrote must still lift.
  const Json* command = find_pointer(result, "/benchmark/command");
  // Only an empty array counts as "not executed". Any other shape, including a missing command,
  // goes to the take of its first element.
  if (command && command->is_array() && command->empty()) {
    t.unrecorded("/software/runtime/binaryPath", "Benchmark was not executed");
  } else {
    take("/software/runtime/binaryPath", "/benchmark/command/0");
  }
  take("/software/drivers", "/environment/drivers");
  take("/execution/engineVersion", "/benchmark/engineVersion");
  take("/execution/deviceUsed", "/benchmark/deviceUsed");
  take("/execution/backendUsed", "/benchmark/backendUsed");
  take("/execution/exitCode", "/rawEvidence/exitCode");
  take("/execution/command", "/benchmark/command");
  take("/model/sha256", "/benchmark/model/sha256");
  take("/model/sizeBytes", "/benchmark/model/sizeBytes");
  take("/model/filename", "/benchmark/model/filename");
  take("/model/path", "/benchmark/model/path");
  take("/model/declaredType", "/benchmark/model/declaredIdentity/modelType");
  take("/model/parameterCount", "/benchmark/model/declaredIdentity/paramCount");
  t.unrecorded("/model/id", "standard-ai-v0.1 identifies models by class and hash, not by a model id");
  t.unrecorded("/model/quantization",
               "standard-ai-v0.1 records quantization only inside the free-text declared model type; not parsed");
  t.constant("/workload/kind", WORKLOAD_LABEL);
  take("/workload/methodology", "/workload/manifest");
  take("/workload/modelClass", "/workload/modelClass");
  take("/workload/sourceType", "/workload/type");
  // Parameters are assembled member by member from the benchmark section, instead of being copied
  // from one source object.
  take("/workload/parameters/contextDepth", "/benchmark/context");
  take("/workload/parameters/promptTokensPerTest", "/benchmark/promptTokensPerTest");
  take("/workload/parameters/generationTokensPerTest", "/benchmark/generationTokensPerTest");
  take("/workload/parameters/repetitions", "/benchmark/repetitions");
  t.constant("/measurements/kind", WORKLOAD_LABEL);
  for (const char* key : {"promptTokensPerSecond", "generationTokensPerSecond", "durationSeconds", "memory", "power",
                          "temperature"}) {
    take(std::string("/measurements/") + key, std::string("/measurements/") + key);
  }
  // The producer is traced to the version member that the result itself records.
  take("/provenance/producer", "/brisvaneVeskVersion");
}

}  // namespace

// This fixed section stands in for verify_seal(), because these directories have no hashes file to
// check.
Json seal_object() {
  Json seal = Json::object();
  seal["kind"] = "none";
  seal["status"] = "NOT_SEALED";
  seal["note"] = "standard-ai-v0.1 run directories carry no seal; file hashes were computed when lifted";
  return seal;
}

// Any SourceError raised while reading result.json becomes false, so detection never aborts on a
// bad file.
bool detect(ReadOnlyRunDirectory& run) {
  try {
    return run.exists(kResult) && is_v01(run.load_json(kResult));
  } catch (const SourceError&) {
    return false;
  }
}

Json lift(const fs::path& run_dir, const std::optional<fs::path>& locator_root,
          const std::optional<fs::path>& schema_file) {
  ReadOnlyRunDirectory run(run_dir);
  const Json result = run.load_json(kResult);
  if (!is_v01(result)) throw SourceError(run_dir.string() + " is not a standard-ai-v0.1 result");
  // Errors are sorted before the first three are chosen, so the quoted subset does not depend on
  // the order validation found them in.
  const auto errors = jsonschema::sorted(result_schema(schema_file).validate(result));
  if (!errors.empty()) {
    std::string shown = "[";
    // For example, five errors give "[e1, e2, e3]", where each e is the formatted error wrapped by
    // literal().
    for (size_t i = 0; i < errors.size() && i < kShownSchemaErrors; ++i) {
      shown += (i ? ", " : "") + literal(jsonschema::format_with_root(errors[i]));
    }
    throw SourceError("Source result fails its own v0.1 schema: " + shown + "]");
  }
  Tracer tracer(run);
  // lift_body() reads the tracer's copy of result.json, the same document its takes resolve
  // against.
  lift_body(tracer, tracer.document(kResult));

  Json envelope = base_envelope(REPRESENTATION_LOCAL);
  SourceInfo info;
  info.protocol = PROTOCOL;
  info.schema_version = SOURCE_SCHEMA_VERSION;
  info.run_id = resolve_pointer(result, "/run/id");
  info.adapter_id = ADAPTER_ID;
  info.adapter_version = ADAPTER_VERSION;
  info.seal = seal_object();
  info.locator_root = locator_root;
  envelope["source"] = source_section(run, info);
  for (const auto& item : tracer.body().items()) envelope[item.key()] = item.value();
  envelope["trace"] = tracer.entries();
  return envelope;
}

}  // namespace brisvane::evidence::standard_ai_v01
