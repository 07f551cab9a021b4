#include "brisvane_bench/quick/quick_run.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "brisvane_bench/classify/quick_classifier.h"
#include "brisvane_bench/core/arithmetic.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/ids.h"
#include "brisvane_bench/planner/capabilities.h"
#include "brisvane_bench/planner/devices.h"
#include "brisvane_bench/planner/plan.h"
#include "brisvane_bench/quick/interrupt.h"
#include "brisvane_bench/quick/result_record.h"
#include "brisvane_bench/schema/vocabulary.h"
#include "brisvane_bench/workloads/llm/outcome.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

// A stage that ends the run: the outcome it records.
struct StageEnd {
  std::string status;
  std::string classification;
  std::string message;
};

// The unqualified class name of |e| ("FileError", "out_of_range"): the kind
// name of an internal error.
std::string kind_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

void write_evidence_json(const fs::path& path, const Json& value) {
  write_exclusive(path, write_json(value, pretty_style(false, true)));
}

Json event(std::string_view stage) {
  Json e = Json::object();
  e["event"] = "progress";
  e["stage"] = stage;
  return e;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The value of the first line that begins with "version:", else "UNKNOWN".
std::string engine_version(const std::string& text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.starts_with("version:")) return trim(line.substr(8));
    start = end + 1;
  }
  return std::string(UNKNOWN);
}

// The message of a device listing that did not exit with status 0. The
// loader's own line is never quoted: it names the executable's local path.
std::string start_failure_message(const TextRun& listing) {
  static const std::string kMarker = "error while loading shared libraries: ";
  size_t at = listing.text.find(kMarker);
  if (at != std::string::npos) {
    size_t begin = at + kMarker.size(), end = begin;
    while (end < listing.text.size() && listing.text[end] != ':' &&
           !std::isspace(static_cast<unsigned char>(listing.text[end]))) {
      ++end;
    }
    if (end > begin) {
      return "The benchmark runtime could not start: the system library " +
             listing.text.substr(begin, end - begin) + " is missing.";
    }
  }
  if (!listing.exit_code) return "The benchmark runtime could not be executed.";
  return "The benchmark runtime could not list devices (exit code " +
         std::to_string(*listing.exit_code) + ").";
}

StageEnd refused(const Json& plan) {
  return {std::string(OUTCOME_PLAN_REFUSED), plan.at("refusal").at("code").get<std::string>(),
          plan.at("refusal").at("statement").get<std::string>()};
}

StageEnd artifact_failure(const ArtifactError& e) {
  return {std::string(OUTCOME_ARTIFACT_FAILURE), e.code(), e.what()};
}

}  // namespace

std::function<TextRun(const std::vector<std::string>&, double)> default_run_text(
    ProcessRunner& runner) {
  return [&runner](const std::vector<std::string>& argv, double timeout) {
    ProcessOptions options;
    options.timeout_seconds = timeout;
    try {
      ProcessResult r = runner.run(argv, options);
      if (r.timed_out) {
        return TextRun{std::nullopt, "TimeoutExpired: " + fs::path(argv.at(0)).filename().string() +
                                         " did not finish within " + format_double(timeout) +
                                         " seconds"};
      }
      return TextRun{r.exit_code, r.out + "\n" + r.err};
    } catch (const ProcessStartError& e) {
      return TextRun{std::nullopt, kind_name(e) + ": " + e.what()};
    }
  };
}

namespace {

void fill_defaults(QuickDeps& d) {
  if (!d.artifacts) throw std::invalid_argument("QuickDeps.artifacts is required");
  if (!d.probe) throw std::invalid_argument("QuickDeps.probe is required");
  if (d.disk_root.empty()) throw std::invalid_argument("QuickDeps.disk_root is required");
  ProcessRunner* runner = d.runner ? d.runner : &system_process_runner();
  if (!d.run_text) d.run_text = default_run_text(*runner);
  if (!d.run_bench) {
    d.run_bench = [runner](const std::vector<std::string>& command, double timeout) {
      return run_llama_bench(command, timeout, *runner);
    };
  }
  if (!d.free_disk) {
    d.free_disk = [](const fs::path& p) { return static_cast<int64_t>(fs::space(p).available); };
  }
  if (!d.now) d.now = [] { return utc_iso(std::chrono::system_clock::now()); };
  if (!d.new_run_id) {
    // "2026-12-14T10:01:33.5+00:00" -> "20261214T100133Z-" + 8 hex digits.
    d.new_run_id = [](const std::string& started_at) {
      std::string stamp;
      for (char c : started_at.substr(0, 19)) {
        if (c != '-' && c != ':') stamp += c;
      }
      return stamp + "Z-" + uuid4().substr(0, 8);
    };
  }
  if (!d.monotonic_seconds) {
    d.monotonic_seconds = [] {
      using namespace std::chrono;
      return duration<double>(steady_clock::now().time_since_epoch()).count();
    };
  }
  if (!d.progress) d.progress = [](const Json&) {};
  if (!d.interrupted) d.interrupted = interrupt_requested;
}

// The stages of one run, filling |result| as they go.
class Stages {
 public:
  Stages(const fs::path& evidence, QuickDeps& deps, const artifacts::Catalogue& catalogue,
         const PlannerPolicy& policy, Json& result)
      : evidence_(evidence), deps_(deps), catalogue_(catalogue), policy_(policy), r_(result) {}

  // Runs every stage. Returns the final plan when one was computed (also a
  // refused one), nothing when the run ended earlier or failed internally.
  // Returns normally after an interrupt with the outcome as it stood.
  std::optional<Json> run();

 private:
  void check_interrupt() {
    if (deps_.interrupted()) throw InterruptRequested();
  }
  void send(const Json& e) {
    check_interrupt();
    deps_.progress(e);
  }
  void end(const StageEnd& s) {
    r_["outcome"]["status"] = s.status;
    r_["outcome"]["failure"] = {{"classification", s.classification}, {"message", s.message}};
  }

  Capabilities detect_hardware();
  std::string discover(const Capabilities& caps);
  Json list_devices_and_plan(const Capabilities& caps, const std::string& runtime_id);
  void prepare_artifacts(const Json& plan, const std::string& discovery_runtime_id);
  void benchmark(const Json& plan);
  std::string llama_bench() const { return runtime_->entrypoints.at("llama-bench").string(); }

  fs::path evidence_;
  QuickDeps& deps_;
  const artifacts::Catalogue& catalogue_;
  const PlannerPolicy& policy_;
  Json& r_;
  std::optional<MaterializedRuntime> runtime_;
  std::optional<AcquiredArtifact> model_;
};

Capabilities Stages::detect_hardware() {
  send(event("detecting-hardware"));
  Json hardware = deps_.probe();
  check_interrupt();
  // The machine fingerprint never enters the evidence.
  if (hardware.is_object() && hardware.contains("host") && hardware["host"].is_object()) {
    hardware["host"].erase("machineId");
  }
  r_["hardware"] = hardware;
  Json free = deps_.free_disk(deps_.disk_root);
  return Capabilities::from_probe(hardware, std::nullopt, std::nullopt, free,
                                  std::string(QUICK_FREE_DISK_SOURCE));
}

// Writes the discovery plan and prepares its runtime; returns its id.
std::string Stages::discover(const Capabilities& caps) {
  Json plan = discovery_runtime(caps, catalogue_, policy_);
  write_evidence_json(evidence_ / "plan-discovery.json", plan);
  r_["plan"]["discoveryFile"] = "plan-discovery.json";
  if (plan.at("status") == PLAN_REFUSED) throw refused(plan);

  std::string runtime_id = plan.at("discoveryRuntime").get<std::string>();
  Json e = event("preparing-runtime");
  e["artifactId"] = runtime_id;
  send(e);
  try {
    runtime_ = deps_.artifacts->materialize_runtime(runtime_id);
  } catch (const ArtifactError& err) {
    throw artifact_failure(err);
  }
  return runtime_id;
}

Json Stages::list_devices_and_plan(const Capabilities& caps, const std::string& runtime_id) {
  send(event("listing-devices"));
  TextRun listing = deps_.run_text({llama_bench(), "--list-devices"}, LISTING_TIMEOUT_SECONDS);
  check_interrupt();
  write_exclusive(evidence_ / "devices.log", listing.text);
  r_["execution"]["files"]["devices"] = "devices.log";
  if (listing.exit_code != 0) {
    throw StageEnd{std::string(STATUS_RUNTIME_UNAVAILABLE), std::string(STATUS_RUNTIME_UNAVAILABLE),
                   start_failure_message(listing)};
  }
  std::vector<RuntimeDevice> devices = parse_runtime_devices(listing.text);
  Json recorded = runtime_devices_json(devices);
  for (Json& d : recorded) d["runtimeArtifactId"] = runtime_id;
  r_["runtimeDevices"] = recorded;

  Json plan = make_plan(caps.with_runtime_devices(devices, runtime_id, dropped_runtime_device_rows(listing.text)),
                        catalogue_, policy_);
  write_evidence_json(evidence_ / "plan.json", plan);
  r_["plan"]["file"] = "plan.json";
  r_["plan"]["planId"] = plan.at("planId");
  r_["plan"]["status"] = plan.at("status");
  return plan;
}

void Stages::prepare_artifacts(const Json& plan, const std::string& discovery_runtime_id) {
  const Json& target = plan.at("target");
  const Json& model = plan.at("artifacts").at("model");
  const std::string model_id = model.at("id").get<std::string>();
  const int64_t model_bytes = model.at("sizeBytes").get<int64_t>();
  Json e = event("planned");
  e["target"] = target.at("id");
  e["device"] = target.at("device").is_object() ? target["device"].at("name") : Json(nullptr);
  e["model"] = model_id;
  e["modelBytes"] = model_bytes;
  send(e);
  try {
    std::string runtime_id = plan.at("artifacts").at("runtime").at("id").get<std::string>();
    if (runtime_id != discovery_runtime_id) runtime_ = deps_.artifacts->materialize_runtime(runtime_id);
    check_interrupt();
    r_["artifacts"]["runtime"] = runtime_->evidence();

    // The runtime is already in place, so only the model and the reserve
    // count.
    int64_t reserve = policy_.rule("disk-reserve-v1").at("reserveBytes").get<int64_t>();
    int64_t needed = saturating_add(deps_.artifacts->is_present(model_id) ? 0 : model_bytes, reserve);
    int64_t free = deps_.free_disk(deps_.disk_root);
    if (free < needed) {
      throw StageEnd{std::string(OUTCOME_INSUFFICIENT_DISK), std::string(OUTCOME_INSUFFICIENT_DISK),
                     std::to_string(free) + " bytes free on the cache volume; " +
                         std::to_string(needed) + " needed (artifact plus reserve)"};
    }
    Json acquiring = event("acquiring-model");
    acquiring["artifactId"] = model_id;
    acquiring["sizeBytes"] = model_bytes;
    send(acquiring);
    model_ = deps_.artifacts->acquire(model_id);
    check_interrupt();
    r_["artifacts"]["model"] = model_->evidence();
  } catch (const ArtifactError& err) {
    throw artifact_failure(err);
  }
}

void Stages::benchmark(const Json& plan) {
  const Json& target = plan.at("target");
  const Json& profile = plan.at("profile");
  TextRun version = deps_.run_text({llama_bench(), "--version"}, VERSION_TIMEOUT_SECONDS);
  check_interrupt();
  r_["execution"]["engineVersion"] = engine_version(version.text);

  std::optional<std::string> selector;
  if (target.at("device").is_object()) selector = target["device"].at("selector").get<std::string>();
  const int64_t gpu_layers = target.at("gpuLayers").get<int64_t>();
  std::vector<std::string> command = build_command(
      llama_bench(), model_->path.string(), profile.at("nDepth").get<int64_t>(),
      profile.at("nPrompt").get<int64_t>(), profile.at("nGen").get<int64_t>(),
      profile.at("repetitions").get<int64_t>(), selector);
  command.push_back("-ngl");
  command.push_back(std::to_string(gpu_layers));
  r_["execution"]["attempted"] = true;
  r_["execution"]["command"] = command;

  Json e = event("benchmarking");
  e["repetitions"] = profile.at("repetitions");
  e["timeoutSeconds"] = profile.at("timeoutSeconds");
  send(e);
  double started = deps_.monotonic_seconds();
  LlamaBenchRun run = deps_.run_bench(command, profile.at("timeoutSeconds").get<double>());
  double elapsed = deps_.monotonic_seconds() - started;
  check_interrupt();

  Json& x = r_["execution"];
  x["wallSeconds"] = std::round(elapsed * 1000.0) / 1000.0;
  write_exclusive(evidence_ / "stdout.log", run.stdout_text());
  write_exclusive(evidence_ / "stderr.log", run.stderr_text());
  x["files"]["stdout"] = "stdout.log";
  x["files"]["stderr"] = "stderr.log";
  ClassifiedResult classified = classify(run, gpu_layers > 0);
  std::optional<OffloadEvidence> offload = extract_offload_evidence(run.stderr_text());
  x["exitCode"] = run.exit_code() ? Json(*run.exit_code()) : Json(nullptr);
  x["timedOut"] = run.timed_out();
  x["crashed"] = run.crashed();
  x["offload"] = offload ? Json{{"layersOffloaded", offload->offloaded},
                                {"layersTotal", offload->total},
                                {"source", "llama.cpp load_tensors log line"}}
                         : Json(UNKNOWN);
  x["deviceUsed"] = classified.device_used;
  x["backendUsed"] = classified.backend_used;
  x["declaredModelType"] = classified.model_type;
  x["declaredParamCount"] = classified.model_n_params;
  r_["measurements"] = classified.measurements;
  r_["outcome"]["status"] = classified.status;
  r_["outcome"]["failure"] = classified.failure ? *classified.failure : Json(nullptr);
}

std::optional<Json> Stages::run() {
  std::optional<Json> plan;
  try {
    Capabilities caps = detect_hardware();
    std::string runtime_id = discover(caps);
    plan = list_devices_and_plan(caps, runtime_id);
    if (plan->at("status") != PLAN_PLANNED) throw refused(*plan);
    r_["protocol"]["profile"] = plan->at("profile").at("id");
    prepare_artifacts(*plan, runtime_id);
    benchmark(*plan);
  } catch (const StageEnd& s) {
    // A stage that failed because of the interrupt (a download cut off, a
    // child killed) says nothing about the machine: the run was not tested.
    if (!deps_.interrupted()) end(s);
  } catch (const InterruptRequested&) {
    // The outcome stays as it stood.
  } catch (const std::exception& e) {
    if (deps_.interrupted()) return plan;
    end({std::string(OUTCOME_INTERNAL_ERROR), std::string(OUTCOME_INTERNAL_ERROR),
         kind_name(e) + ": " + e.what()});
    return std::nullopt;
  } catch (...) {
    end({std::string(OUTCOME_INTERNAL_ERROR), std::string(OUTCOME_INTERNAL_ERROR),
         "UnknownError: unexpected failure"});
    return std::nullopt;
  }
  return plan;
}

}  // namespace

QuickOutcome run_quick(const fs::path& runs_root, QuickDeps deps,
                       const artifacts::Catalogue& catalogue, const PlannerPolicy& policy) {
  fill_defaults(deps);
  const std::string started_at = deps.now();
  const fs::path run_dir = runs_root / deps.new_run_id(started_at);
  const fs::path evidence = run_dir / EVIDENCE_DIR;
  // The run owns its directory: one that exists already is never reused.
  fs::create_directories(runs_root);
  if (!fs::create_directory(run_dir)) {
    throw FileError("Run directory already exists: " + run_dir.string(), EEXIST);
  }
  fs::create_directory(evidence);

  QuickOutcome out;
  out.run_dir = run_dir;
  out.result = initial_quick_result(run_dir.filename().string(), started_at);
  bool interrupted = false;
  {
    InterruptScope scope;
    std::optional<Json> plan = Stages(evidence, deps, catalogue, policy, out.result).run();

    out.result["run"]["finishedAt"] = deps.now();
    deps.progress(event("sealing"));
    write_evidence_json(evidence / "result.json", out.result);
    out.classification = classify_quick(out.result, plan, deps.classifier_policy);
    write_evidence_json(evidence / "classification.json", out.classification);
    seal_directory(evidence);
    interrupted = deps.interrupted();
  }
  if (interrupted) throw QuickInterrupted(run_dir);

  if (deps.write_envelopes) {
    EnvelopeResult env = deps.write_envelopes(run_dir);
    out.envelope_local = std::move(env.envelope_local);
    out.envelope_upload_safe = std::move(env.envelope_upload_safe);
    out.privacy_findings = std::move(env.privacy_findings);
  }
  Json done = event("done");
  done["outcome"] = out.result["outcome"]["status"];
  done["uploadSafe"] = out.envelope_upload_safe.has_value();
  deps.progress(done);
  return out;
}

namespace {

// File names compare without regard to case where the file system does.
std::vector<std::string> sort_key(std::vector<std::string> parts) {
#ifdef _WIN32
  for (std::string& part : parts) {
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
#endif
  return parts;
}

}  // namespace

Json seal_directory(const fs::path& dir) {
  const fs::path seal = dir / SEAL_FILE;
  if (fs::exists(fs::symlink_status(seal))) {
    throw std::invalid_argument("Evidence directory is already sealed");
  }
  // Ordered by path components, so "a/b" sorts with "a" before "a-b".
  std::vector<std::pair<std::vector<std::string>, fs::path>> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (!fs::is_regular_file(it->symlink_status())) continue;
    fs::path rel = it->path().lexically_relative(dir);
    std::vector<std::string> parts;
    for (const fs::path& p : rel) parts.push_back(p.generic_string());
    files.emplace_back(std::move(parts), it->path());
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return sort_key(a.first) < sort_key(b.first);
  });
  Json mapping = Json::object();
  for (const auto& [parts, path] : files) {
    std::string key;
    for (const std::string& part : parts) key += (key.empty() ? "" : "/") + part;
    mapping[key] = sha256_file(path).sha256;
  }
  write_evidence_json(seal, mapping);
  return mapping;
}

}  // namespace brisvane
