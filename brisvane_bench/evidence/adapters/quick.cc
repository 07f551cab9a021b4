/*
 * Lifts one Quick evidence directory into a local envelope. lift() loads result.json, rejects it
 * unless both its schema name and its version match, requires classification.json, and then runs a
 * Lifter. The Lifter's Tracer either copies each envelope field from a source document or marks it
 * unrecorded with a reason, and keeps a trace entry for each field. lift_body fills the body in a
 * fixed order, and its helpers use plan.json only when that file exists. The envelope then gets
 * its source section with the checked seal, followed by the tracer's body members and trace
 * entries. detect() is the lenient check: it looks at the schema name only.
 */
#include "brisvane_bench/evidence/adapters/quick.h"

#include "brisvane_bench/evidence/envelope.h"
#include "brisvane_bench/evidence/seal.h"
#include "brisvane_bench/evidence/trace.h"

namespace brisvane::evidence::quick {
namespace {

// These are the evidence files read by name, and they serve as the document keys the Tracer loads
// and cites in trace entries.
constexpr const char* kResult = "result.json";
constexpr const char* kPlan = "plan.json";
constexpr const char* kClassification = "classification.json";

// These are the reasons written into unrecorded fields. Several fields share one reason because
// they all come from the same missing stage or artifact.
constexpr const char* kNoProbe = "Hardware probe did not run or did not report this";
constexpr const char* kProbeIncomplete = "Hardware probe did not complete";
constexpr const char* kNoRuntime = "No runtime was acquired";
constexpr const char* kNoVersion = "Runtime version not reported";
constexpr const char* kNotExecuted = "Benchmark was not executed";
constexpr const char* kNoPlan = "No executable plan";
constexpr const char* kNoModel = "No model was acquired";

// Writes the body in the order of the mapping table.
class Lifter {
 public:
  // has_plan is fixed when the Lifter is built, from whether plan.json exists. present() and
  // lift_plan_and_rest() both read it, so a missing plan.json is never opened.
  Lifter(ReadOnlyRunDirectory& run, bool has_plan) : tracer_(run), has_plan_(has_plan) {}

  Tracer& tracer() { return tracer_; }

  // A value is present when its file exists, the pointer resolves and the
  // value is neither null nor "UNKNOWN".
  bool present(const char* file, const std::string& pointer) {
    // This returns before tracer_.document() is called, so no load of plan.json is attempted when
    // the file is absent.
    if (file == std::string(kPlan) && !has_plan_) return false;
    const Json* v = find_pointer(tracer_.document(file), pointer);
    // A string equal to UNKNOWN counts as absent. The run's own placeholder therefore becomes an
    // unrecorded field with a reason instead of being copied as a value.
    return v != nullptr && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>() == UNKNOWN);
  }

  // Copies the value when present() holds, and otherwise writes |note|. For example, a result.json
  // whose /hardware/host/os is null yields /host/os unrecorded with kNoProbe.
  void take_or_unrecorded(const std::string& field, const char* file, const std::string& pointer,
                          const char* note) {
    if (present(file, pointer)) tracer_.take(field, file, pointer);
    else tracer_.unrecorded(field, note);
  }

  // This copies from result.json with no presence check. |transform| names the conversion the
  // trace records, and plain copies use "identity".
  void take(const std::string& field, const std::string& pointer, const std::string& transform = "identity") {
    tracer_.take(field, kResult, pointer, transform);
  }

  void lift_body();

 private:
  void lift_hardware();
  void lift_software_and_execution();
  void lift_model_to_measurements();
  void lift_plan_and_rest();

  Tracer tracer_;
  bool has_plan_;
};

// The order of these calls is the order of members in the body, so a new field must be added at
// its place in the sequence.
void Lifter::lift_body() {
  take("/run/startedAt", "/run/startedAt");
  take("/run/finishedAt", "/run/finishedAt");
  // The same status is taken twice: once mapped through the named table for state, and once raw as
  // sourceStatus.
  take("/outcome/state", "/outcome/status", "map:brisvane-quick-v1-status");
  take("/outcome/sourceStatus", "/outcome/status");
  take("/outcome/failure", "/outcome/failure");
  take("/evidenceQualification/evidenceLevel", "/evidenceQualification/evidenceLevel");
  take("/evidenceQualification/hostState", "/evidenceQualification/hostState");
  for (const char* key : {"os", "osVersion", "kernel", "arch"}) {
    take_or_unrecorded(std::string("/host/") + key, kResult, std::string("/hardware/host/") + key, kNoProbe);
  }
  lift_hardware();
  lift_software_and_execution();
  lift_model_to_measurements();
  lift_plan_and_rest();
}

// With a hardware object present, cpu, memory and accelerators are copied whole. Without one,
// empty cpu and memory objects are built so that their model and installedBytes members can carry
// the probe reason.
void Lifter::lift_hardware() {
  const Json& result = tracer_.document(kResult);
  if (result.contains("hardware") && result["hardware"].is_object()) {
    for (const char* key : {"cpu", "memory", "accelerators"}) {
      take(std::string("/hardware/") + key, std::string("/hardware/") + key);
    }
  } else {
    tracer_.container("/hardware/cpu", Json::object());
    tracer_.unrecorded("/hardware/cpu/model", kProbeIncomplete);
    tracer_.container("/hardware/memory", Json::object());
    tracer_.unrecorded("/hardware/memory/installedBytes", kProbeIncomplete);
    tracer_.unrecorded("/hardware/accelerators", kProbeIncomplete);
  }
  // runtimeDevices is optional. When it is absent or not an array, the field is left out of the
  // body entirely rather than marked unrecorded.
  if (result.contains("runtimeDevices") && result["runtimeDevices"].is_array()) {
    take("/hardware/runtimeDevices", "/runtimeDevices");
  }
}

void Lifter::lift_software_and_execution() {
  // Name, commit, build and backends all come from the runtime artifact's metadata, so they share
  // the kNoRuntime reason when no runtime was acquired.
  const std::string meta = "/artifacts/runtime/artifact/metadata/";
  take_or_unrecorded("/software/runtime/name", kResult, meta + "engine", kNoRuntime);
  take_or_unrecorded("/software/runtime/version", kResult, "/execution/engineVersion", kNoVersion);
  take_or_unrecorded("/software/runtime/commit", kResult, meta + "commit", kNoRuntime);
  take_or_unrecorded("/software/runtime/buildNumber", kResult, meta + "build", kNoRuntime);
  take_or_unrecorded("/software/runtime/backends", kResult, meta + "backends", kNoRuntime);
  take_or_unrecorded("/software/runtime/binarySha256", kResult, "/artifacts/runtime/entrypointSha256/llama-bench",
                     "No runtime was materialized");
  // The first element of the executed command serves as the binary path, so a run that never
  // executed has none.
  take_or_unrecorded("/software/runtime/binaryPath", kResult, "/execution/command/0", kNotExecuted);
  tracer_.unrecorded("/software/drivers",
                     "Quick v1 records driver strings only per accelerator in the hardware probe");
  take("/execution/engine", "/execution/engine");
  take_or_unrecorded("/execution/engineVersion", kResult, "/execution/engineVersion", kNoVersion);
  // This is taken from plan.json, so it is unrecorded whenever has_plan_ is false.
  take_or_unrecorded("/execution/platformBackend", kPlan, "/target/backend", kNoPlan);
  take("/execution/deviceUsed", "/execution/deviceUsed");
  take("/execution/backendUsed", "/execution/backendUsed");
  take("/execution/exitCode", "/execution/exitCode");
  take_or_unrecorded("/execution/command", kResult, "/execution/command", kNotExecuted);
}

void Lifter::lift_model_to_measurements() {
  const std::string model = "/artifacts/model/artifact/";
  take_or_unrecorded("/model/id", kResult, model + "artifactId", kNoModel);
  take_or_unrecorded("/model/sha256", kResult, model + "sha256", kNoModel);
  take_or_unrecorded("/model/sizeBytes", kResult, model + "sizeBytes", kNoModel);
  take_or_unrecorded("/model/quantization", kResult, model + "metadata/quantization", kNoModel);
  // The parameter count and model type come from what llama-bench reported during execution, not
  // from the model artifact, so they carry their own reasons.
  take_or_unrecorded("/model/parameterCount", kResult, "/execution/declaredParamCount",
                     "llama-bench did not report a parameter count");
  take_or_unrecorded("/model/declaredType", kResult, "/execution/declaredModelType",
                     "llama-bench did not report a model type");
  take_or_unrecorded("/model/filename", kResult, model + "filename", kNoModel);
  // The workload and measurement kinds are constants, not values read from the run.
  tracer_.constant("/workload/kind", WORKLOAD_LABEL);
  take("/workload/methodology", "/protocol/id");
  take_or_unrecorded("/workload/parameters", kPlan, "/profile", kNoPlan);
  tracer_.constant("/measurements/kind", WORKLOAD_LABEL);
  for (const char* key : {"promptTokensPerSecond", "generationTokensPerSecond", "durationSeconds", "memory", "power",
                          "temperature"}) {
    take(std::string("/measurements/") + key, std::string("/measurements/") + key);
  }
}

void Lifter::lift_plan_and_rest() {
  take("/artifacts", "/artifacts");
  if (has_plan_) {
    // When plan.json exists, these seven members are copied without a presence check.
    for (const char* key : {"planId", "status", "planner", "catalogue", "capabilitiesSha256", "reasons", "unknowns"}) {
      tracer_.take(std::string("/plan/") + key, kPlan, std::string("/") + key);
    }
    // These four members may be missing, null or UNKNOWN in a plan. Such members are omitted
    // rather than recorded as unrecorded.
    for (const char* key : {"target", "memoryBudget", "classificationPolicy", "refusal"}) {
      if (present(kPlan, std::string("/") + key)) tracer_.take(std::string("/plan/") + key, kPlan, std::string("/") + key);
    }
  }
  // The empty pointer takes the whole classification.json document. lift() has already checked
  // that this file exists.
  tracer_.take("/classification", kClassification, "");
  take("/provenance/producer", "/producer/version");
  // The array is created first so that the evidence rule can be traced as its element 0.
  tracer_.container("/limitations", Json::array());
  take("/limitations/0", "/evidenceQualification/rule");
}

// A missing schema or schemaVersion reads as null through value() and so fails the comparison
// instead of throwing. With check_version set, the version must equal SOURCE_SCHEMA_VERSION
// exactly.
bool is_quick_result(const Json& result, bool check_version) {
  if (!result.is_object() || result.value("schema", Json()) != SOURCE_SCHEMA) return false;
  return !check_version || result.value("schemaVersion", Json()) == SOURCE_SCHEMA_VERSION;
}

}  // namespace

// Any SourceError raised while reading or parsing result.json becomes false, so a caller can probe
// unknown directories. Other exceptions still propagate.
bool detect(ReadOnlyRunDirectory& run) {
  try {
    return run.exists(kResult) && is_quick_result(run.load_json(kResult), false);
  } catch (const SourceError&) {
    return false;
  }
}

Json lift(const fs::path& run_dir, const std::optional<fs::path>& locator_root) {
  ReadOnlyRunDirectory run(run_dir);
  const Json result = run.load_json(kResult);
  if (!is_quick_result(result, true)) {
    throw SourceError(run_dir.string() + " is not a brisvane.quick-result 1.0.0 run");
  }
  // This check runs before lift_body() so that the whole-document take of classification.json
  // always has a file behind it.
  if (!run.exists(kClassification)) throw SourceError("Quick run lacks classification.json");
  Lifter lifter(run, run.exists(kPlan));
  lifter.lift_body();

  Json envelope = base_envelope(REPRESENTATION_LOCAL);
  SourceInfo info;
  info.protocol = PROTOCOL;
  info.schema_version = SOURCE_SCHEMA_VERSION;
  info.run_id = resolve_pointer(result, "/run/id");
  info.adapter_id = ADAPTER_ID;
  info.adapter_version = ADAPTER_VERSION;
  info.seal = verify_seal(run);
  info.locator_root = locator_root;
  envelope["source"] = source_section(run, info);
  // Each top-level member of the traced body becomes a top-level envelope member beside source.
  // trace is written last.
  for (const auto& item : lifter.tracer().body().items()) envelope[item.key()] = item.value();
  envelope["trace"] = lifter.tracer().entries();
  return envelope;
}

}  // namespace brisvane::evidence::quick
