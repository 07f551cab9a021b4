/*
 * Benchmarks one (methodology, model class) pair and writes a result record into a run directory
 * of its own. run_model_class first resolves llama-bench and the model path. When either is
 * unavailable it hands off to finish_not_tested, which writes a NOT_TESTED record filled with
 * UNKNOWN placeholders. Otherwise it probes hardware, runtime and drivers, runs the benchmark once
 * and classifies the output. It then takes one telemetry snapshot, assembles the record through
 * the section builders and build_result, and writes it. Validation comes last, so a nonconforming
 * record only triggers a warning. Every clock, UUID, process and system read goes through
 * RunnerDeps.
 */
#include "brisvane_bench/runner/methodology_run.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "brisvane_bench/core/data_root.h"
#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/output/result_validation.h"
#include "brisvane_bench/output/run_directory.h"
#include "brisvane_bench/schema/result.h"
#include "brisvane_bench/schema/vocabulary.h"
#include "brisvane_bench/system/software.h"
#include "brisvane_bench/telemetry/telemetry.h"
#include "brisvane_bench/workloads/llm/invocation.h"
#include "brisvane_bench/workloads/llm/model_identity.h"
#include "brisvane_bench/workloads/llm/outcome.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

// A std::string copy of UNKNOWN, so it can be assigned into Json and compared with Json values
// directly.
const std::string kUnknown(UNKNOWN);

// Both times are written through utc_iso. On the main path, finished is read after the benchmark
// and the telemetry snapshot.
Json run_section(const std::string& run_id, SystemTime started, SystemTime finished) {
  Json run = Json::object();
  run["id"] = run_id;
  run["startedAt"] = utc_iso(started);
  run["finishedAt"] = utc_iso(finished);
  return run;
}

// The workload type is fixed; manifest holds the methodology id, not a path.
Json workload_section(const Methodology& m, const std::string& model_class_id) {
  Json w = Json::object();
  w["type"] = "llm-inference";
  w["manifest"] = m.methodology_id;
  w["modelClass"] = model_class_id;
  return w;
}

Json environment_section(Json drivers, Json runtime) {
  Json e = Json::object();
  e["drivers"] = std::move(drivers);
  e["runtime"] = std::move(runtime);
  return e;
}

// Takes each model value as Json, so the not-tested path can pass UNKNOWN strings and a zero size
// where the main path passes real file values.
Json model_section(Json path, Json filename, Json size, Json sha256, Json declared,
                   const std::string& model_class_id) {
  Json m = Json::object();
  m["path"] = std::move(path);
  m["filename"] = std::move(filename);
  m["sizeBytes"] = std::move(size);
  m["sha256"] = std::move(sha256);
  m["declaredIdentity"] = std::move(declared);
  m["manifestModelClass"] = model_class_id;
  return m;
}

// source says where the model type and parameter count came from, or why they are unavailable.
Json declared_identity(Json model_type, Json param_count, std::string source) {
  Json d = Json::object();
  d["modelType"] = std::move(model_type);
  d["paramCount"] = std::move(param_count);
  d["source"] = std::move(source);
  return d;
}

// Context, token counts and repetitions are copied from the methodology, so the record states what
// was asked even when the run failed.
Json benchmark_section(Json engine_version, Json model, const Methodology& m, Json command,
                       std::string device_used, std::string backend_used) {
  Json b = Json::object();
  b["engine"] = "llama-bench";
  b["engineVersion"] = std::move(engine_version);
  b["model"] = std::move(model);
  b["context"] = m.context;
  b["promptTokensPerTest"] = m.prompt_tokens_per_test;
  b["generationTokensPerTest"] = m.generation_tokens_per_test;
  b["repetitions"] = m.repetitions;
  b["command"] = std::move(command);
  b["deviceUsed"] = std::move(device_used);
  b["backendUsed"] = std::move(backend_used);
  return b;
}

// The log paths are fixed names inside the run directory. llamaBenchJson is set only when rows is
// given, so the not-tested path omits it; the main path always passes a value, which may be null.
Json raw_evidence(Json command, Json exit_code, std::optional<Json> rows) {
  Json r = Json::object();
  r["command"] = std::move(command);
  r["exitCode"] = std::move(exit_code);
  r["stdoutPath"] = "stdout.log";
  r["stderrPath"] = "stderr.log";
  if (rows) r["llamaBenchJson"] = std::move(*rows);
  return r;
}

Json manifest_file(const Methodology& m, const std::string& model_class_id) {
  Json f = Json::object();
  f["methodologyId"] = m.methodology_id;
  f["modelClassId"] = model_class_id;
  return f;
}

// Returns UNKNOWN when the version is absent, not a string, or UNKNOWN itself. Otherwise it joins
// the three fields: version b1, build 42 and commit abc give "b1 (build 42, commit abc)".
std::string engine_version(const Json& runtime) {
  const Json& version = runtime["llamaCppVersion"];
  if (!version.is_string() || version == kUnknown) return kUnknown;
  return version.get<std::string>() + " (build " + runtime["llamaBenchBuildNumber"].get<std::string>() +
         ", commit " + runtime["llamaCppCommit"].get<std::string>() + ")";
}

// A pre-flight problem: the run still leaves a directory, with the reason,
// so that a missing prerequisite is never mistaken for a benchmark that was
// not asked for.
RunOutcome finish_not_tested(const Methodology& m, const std::string& model_class_id,
                             const std::string& run_id, SystemTime started,
                             const fs::path& results_dir, const RunnerDeps& deps,
                             const std::string& reason) {
  // Hardware is still probed, so even a run that never started records the machine.
  Json hardware = probe_hardware(deps.sources);
  // Every runtime field is UNKNOWN because llama-bench was not queried on this path.
  Json runtime = Json::object();
  runtime["llamaCppVersion"] = kUnknown;
  runtime["llamaBenchBuildNumber"] = kUnknown;
  runtime["llamaCppCommit"] = kUnknown;
  runtime["backendsCompiled"] = kUnknown;
  Json failure = Json::object();
  failure["classification"] = STATUS_NOT_TESTED;
  failure["message"] = reason;
  // Size is 0 and every other model field is UNKNOWN; the declared identity's source reads not
  // attempted.
  Json model = model_section(kUnknown, kUnknown, 0, kUnknown,
                             declared_identity(kUnknown, kUnknown, "not attempted"), model_class_id);
  // Empty drivers, an empty command and the empty measurement set keep the record's shape without
  // inventing values. Both the status and the failure classification are NOT_TESTED.
  Json result = build_result(
      run_section(run_id, started, deps.now()), workload_section(m, model_class_id), hardware,
      environment_section(Json::object(), std::move(runtime)),
      benchmark_section(kUnknown, std::move(model), m, Json::array(), kUnknown, kUnknown),
      empty_measurements(), STATUS_NOT_TESTED, std::move(failure),
      raw_evidence(Json::array(), nullptr, std::nullopt));
  // The directory is created only after the record is built. It gets no rows, empty stdout, and
  // the reason as its stderr text.
  fs::path run_dir = create_run_directory(results_dir, run_id);
  write_run_directory(run_dir, result, manifest_file(m, model_class_id), hardware, nullptr, "",
                      reason + "\n");
  return RunOutcome{run_id, model_class_id, std::string(STATUS_NOT_TESTED), run_dir,
                    std::move(result)};
}

// True only for a present, non-empty array of rows. This gates the telemetry snapshot and picks
// the declared-identity source text.
bool has_rows(const ClassifiedResult& c) {
  return c.llama_bench_rows && c.llama_bench_rows->is_array() && !c.llama_bench_rows->empty();
}

}  // namespace

// warn flushes stdout before writing to stderr, so a warning follows output already printed.
RunnerDeps default_runner_deps() {
  RunnerDeps deps;
  deps.sources = real_system_sources();
  deps.now = [] { return std::chrono::system_clock::now(); };
  deps.uuid = uuid4;
  deps.home = user_home();
  deps.data_root = data_root();
  deps.warn = [](const std::string& text) {
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  };
  return deps;
}

RunOutcome run_model_class(const Methodology& m, const std::string& model_class_id,
                           const fs::path& project_root, const fs::path& manifests_dir,
                           const fs::path& results_dir, const RunnerDeps& deps) {
  // Read once and used for both the run id and startedAt, so the two agree.
  const SystemTime started = deps.now();
  const std::string run_id = make_run_id(started, deps.uuid());

  // Checked before any manifest is loaded, so a missing llama-bench becomes NOT_TESTED whatever
  // the model class.
  std::optional<std::string> llama_bench = find_llama_bench(deps.sources);
  if (!llama_bench) {
    return finish_not_tested(m, model_class_id, run_id, started, results_dir, deps,
                             "llama-bench was not found on PATH. Run `brisvane-bench doctor` first.");
  }
  // Outside the try: a ManifestError from the class file or models.local.json propagates and
  // leaves no run directory. Only resolve_model_path's ManifestError becomes NOT_TESTED.
  ModelClass model_class = load_model_class(model_class_id, manifests_dir);
  ModelPaths model_paths = load_models_local(project_root);
  fs::path model_path;
  try {
    model_path = resolve_model_path(model_class_id, model_paths, deps.home);
  } catch (const ManifestError& e) {
    return finish_not_tested(m, model_class_id, run_id, started, results_dir, deps, e.what());
  }
  ModelFile model = identify_model_file(model_path);

  // Probed before the benchmark, so availableAtStartBytes is the pre-run baseline used for
  // systemBytes below.
  Json hardware = probe_hardware(deps.sources);
  Json runtime = llama_bench_version(*llama_bench, deps.sources);
  Json drivers = drivers_info(deps.sources);

  ProcessRunner& runner = *deps.sources.runner;
  // With no selected device, the command gets no device argument and device_used stays the
  // classifier's text alone.
  std::optional<DeviceInfo> device = select_device(list_devices(*llama_bench, runner));
  std::vector<std::string> command =
      build_command(*llama_bench, model.path, m.context, m.prompt_tokens_per_test,
                    m.generation_tokens_per_test, m.repetitions,
                    device ? std::optional<std::string>(device->device_id()) : std::nullopt);

  const Json available_before = hardware["memory"]["availableAtStartBytes"];
  LlamaBenchRun run = run_llama_bench(command, static_cast<double>(m.timeout_seconds), runner);
  // classify turns every llama-bench result, including a failure, into a status, an optional
  // failure, measurements and rows; nothing here throws for a bad run.
  ClassifiedResult classified = classify(run, m.require_accelerator);

  // One snapshot after the benchmark has ended, never a sample during it.
  Json measurements = classified.measurements;
  std::unique_ptr<TelemetrySource> telemetry =
      choose_telemetry_source(hardware["accelerators"], deps.sources);
  // Power, temperature and accelerator memory are replaced only when a telemetry source exists and
  // a row was produced; otherwise the classifier's values stay.
  if (telemetry && has_rows(classified)) {
    measurements["power"] = telemetry->accelerator_power();
    measurements["temperature"] = telemetry->accelerator_temperature();
    measurements["memory"]["acceleratorBytes"] = telemetry->accelerator_memory_used();
  }
  // System memory is always recorded, from installed bytes and the pre-run available figure.
  measurements["memory"]["systemBytes"] =
      system_memory_used_reading(hardware["memory"]["installedBytes"], available_before, deps.sources);
  const SystemTime finished = deps.now();

  // Model type and parameter count come from the classifier in both branches; only the source text
  // differs.
  Json declared =
      has_rows(classified)
          ? declared_identity(classified.model_type, classified.model_n_params,
                              "llama-bench JSON output (model_type / model_n_params)")
          : declared_identity(classified.model_type, classified.model_n_params,
                              "unavailable: llama-bench did not produce a result row");
  Json model_json = model_section(model.path, model.filename, model.size_bytes, model.sha256,
                                  std::move(declared), model_class.model_class_id);
  std::string device_used = classified.device_used;
  // With a targeted device named X with id D1, and classifier text Y, this reads "X (targeted via
  // -dev D1; Y)".
  if (device) {
    device_used = device->name() + " (targeted via -dev " + device->device_id() + "; " +
                  classified.device_used + ")";
  }
  Json command_json = Json(command);
  // Without rows, null goes both into the record and to write_run_directory.
  Json rows = classified.llama_bench_rows ? *classified.llama_bench_rows : Json(nullptr);
  // exitCode is null when the run reports no exit code.
  Json result = build_result(
      run_section(run_id, started, finished), workload_section(m, model_class_id), hardware,
      environment_section(std::move(drivers), runtime),
      benchmark_section(engine_version(runtime), std::move(model_json), m, command_json,
                        std::move(device_used), classified.backend_used),
      std::move(measurements), classified.status,
      classified.failure ? *classified.failure : Json(nullptr),
      raw_evidence(command_json, run.exit_code() ? Json(*run.exit_code()) : Json(nullptr), rows));

  // Written before validation, so a nonconforming record is still kept on disk.
  fs::path run_dir = create_run_directory(results_dir, run_id);
  write_run_directory(run_dir, result, manifest_file(m, model_class_id), hardware, rows,
                      run.stdout_text(), run.stderr_text());

  // Schema problems never change the status or stop the run; they reach warn only when one is set.
  std::vector<std::string> problems = validate_result(result, deps.data_root);
  if (!problems.empty() && deps.warn) {
    std::string warning = "WARNING: result.json for run " + run_id + " failed schema validation:";
    for (const std::string& p : problems) warning += "\n  " + p;
    deps.warn(warning + "\n");
  }
  return RunOutcome{run_id, model_class_id, classified.status, run_dir, std::move(result)};
}

}  // namespace brisvane
