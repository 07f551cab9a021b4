/*
 * Drives one Quick benchmark run from an empty run directory to sealed evidence. run_quick fills
 * the empty QuickDeps members with defaults, creates a fresh run directory and hands the evidence
 * directory, the dependencies and the result record to Stages. Stages::run calls detect_hardware,
 * discover, list_devices_and_plan, prepare_artifacts and benchmark in that order, and each writes
 * its evidence files and result members before the next begins. A stage that ends the run on
 * purpose throws a StageEnd, an interrupt surfaces as InterruptRequested, and run turns both into
 * the outcome or leaves it as it stood. Whatever the stages reached, run_quick then stamps the
 * finish time, writes result.json and classification.json and seals the directory, and only after
 * that throws QuickInterrupted or writes the envelopes.
 */
#include "brisvane_bench/quick/quick_run.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <new>
#include <stdexcept>
#include <system_error>

#include "brisvane_bench/classify/quick_classifier.h"
#include "brisvane_bench/core/arithmetic.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/ids.h"
#include "brisvane_bench/core/text.h"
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
  // Written to /outcome/status by Stages::end; the other two go under /outcome/failure.
  std::string status;
  std::string classification;
  std::string message;
};

template <typename T>
bool is_a(const std::exception& e) {
  // True when |e| is a T or derives from one. Each kErrorKinds entry instantiates this for one
  // type, so kind_name can test types that it holds only as function pointers.
  return dynamic_cast<const T*>(&e) != nullptr;
}

// The kind names of the errors a stage can meet, most derived first. A
// fixed list rather than the run-time type name, whose spelling belongs to
// the compiler.
struct ErrorKind {
  bool (*matches)(const std::exception&);
  const char* name;
};
// Order decides the name, because kind_name takes the first match: a filesystem_error also matches
// system_error and runtime_error, so it must stay above them. Two entries both answer
// "out_of_range", so that name alone does not tell the JSON library's error from the standard one.
const ErrorKind kErrorKinds[] = {
    {is_a<ProcessStartError>, "ProcessStartError"},
    {is_a<FileError>, "FileError"},
    {is_a<JsonError>, "JsonError"},
    {is_a<PolicyError>, "PolicyError"},
    {is_a<SourceError>, "SourceError"},
    {is_a<TraceError>, "TraceError"},
    {is_a<PrivacyError>, "PrivacyError"},
    {is_a<ValueError>, "ValueError"},
    {is_a<ArtifactError>, "ArtifactError"},
    {is_a<Json::parse_error>, "parse_error"},
    {is_a<Json::type_error>, "type_error"},
    {is_a<Json::out_of_range>, "out_of_range"},
    {is_a<Json::invalid_iterator>, "invalid_iterator"},
    {is_a<Json::other_error>, "other_error"},
    {is_a<fs::filesystem_error>, "filesystem_error"},
    {is_a<std::system_error>, "system_error"},
    {is_a<std::invalid_argument>, "invalid_argument"},
    {is_a<std::out_of_range>, "out_of_range"},
    {is_a<std::length_error>, "length_error"},
    {is_a<std::domain_error>, "domain_error"},
    {is_a<std::logic_error>, "logic_error"},
    {is_a<std::range_error>, "range_error"},
    {is_a<std::overflow_error>, "overflow_error"},
    {is_a<std::underflow_error>, "underflow_error"},
    {is_a<std::runtime_error>, "runtime_error"},
    {is_a<std::bad_alloc>, "bad_alloc"},
};

// The kind name of an internal error ("FileError", "out_of_range").
std::string kind_name(const std::exception& e) {
  // Linear scan in table order; for a filesystem_error it stops at "filesystem_error" before
  // reaching the broader system_error entry.
  for (const ErrorKind& kind : kErrorKinds) {
    if (kind.matches(e)) return kind.name;
  }
  // Reached by std::exception itself and by any type outside the table.
  return "exception";
}

void write_evidence_json(const fs::path& path, const Json& value) {
  // Compact JSON, created exclusively like every evidence file, so an existing file is never
  // overwritten.
  write_exclusive(path, write_json(value, pretty_style(false, true)));
}

// Callers add the stage's own members after these two before sending the event.
Json event(std::string_view stage) {
  Json e = Json::object();
  e["event"] = "progress";
  e["stage"] = stage;
  return e;
}

// The value of the first line that begins with "version:", else "UNKNOWN".
std::string engine_version(const std::string& text) {
  size_t start = 0;
  // Uses <= so that a last line without a trailing line feed is still examined; after the last
  // line, start becomes size + 1 and the loop ends. For "x\nversion:  abc \n" the second line
  // yields "abc".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // substr(8) skips the eight characters of "version:", and trim removes the white space around
    // the rest.
    if (line.starts_with("version:")) return std::string(trim(line.substr(8)));
    start = end + 1;
  }
  return std::string(UNKNOWN);
}

// The message of a device listing that did not exit with status 0. The
// loader's own line is never quoted: it names the executable's local path.
std::string start_failure_message(const TextRun& listing) {
  // Takes the library name that follows the loader's marker, up to the next colon or white space,
  // so only that name enters the message and no path does.
  static const std::string kMarker = "error while loading shared libraries: ";
  size_t at = listing.text.find(kMarker);
  if (at != std::string::npos) {
    size_t begin = at + kMarker.size(), end = begin;
    while (end < listing.text.size() && listing.text[end] != ':' &&
           !std::isspace(static_cast<unsigned char>(listing.text[end]))) {
      ++end;
    }
    // An empty name (the marker directly before a colon, white space or the end of the text) falls
    // through to the exit-status messages.
    if (end > begin) {
      return "The benchmark runtime could not start: the system library " +
             listing.text.substr(begin, end - begin) + " is missing.";
    }
  }
  // No exit status means the program could not start or timed out, the two cases in which
  // default_run_text reports none.
  if (!listing.exit_code) return "The benchmark runtime could not be executed.";
  return "The benchmark runtime could not list devices (exit code " +
         std::to_string(*listing.exit_code) + ").";
}

StageEnd refused(const Plan& plan) {
  // value() requires a refused plan to carry both a refusal code and a statement; otherwise
  // std::bad_optional_access reaches run's std::exception handler and the outcome becomes an
  // internal error.
  return {std::string(OUTCOME_PLAN_REFUSED), plan.refusal_code.value(),
          plan.refusal_statement.value()};
}

StageEnd artifact_failure(const ArtifactError& e) {
  // The error's own code becomes the classification and its what() text becomes the message.
  return {std::string(OUTCOME_ARTIFACT_FAILURE), e.code(), e.what()};
}

}  // namespace

std::function<TextRun(const std::vector<std::string>&, double)> default_run_text(
    ProcessRunner& runner) {
  // Captures |runner| by reference, so the runner must outlive every call of the returned
  // function.
  return [&runner](const std::vector<std::string>& argv, double timeout) {
    ProcessOptions options;
    options.timeout_seconds = timeout;
    try {
      ProcessResult r = runner.run(argv, options);
      // A time-out reports no status and names only the executable's file name, not its directory.
      // For argv[0] "bin/llama-bench" the text begins "TimeoutExpired: llama-bench did not finish
      // within".
      if (r.timed_out) {
        return TextRun{std::nullopt, "TimeoutExpired: " + fs::path(argv.at(0)).filename().string() +
                                         " did not finish within " + format_double(timeout) +
                                         " seconds"};
      }
      // Standard output and standard error are joined into one text, which devices.log and
      // start_failure_message later read.
      return TextRun{r.exit_code, join_listing_output(r.out, r.err)};
    } catch (const ProcessStartError& e) {
      // Only a start failure becomes a TextRun; any other exception from the runner propagates to
      // the calling stage.
      return TextRun{std::nullopt, kind_name(e) + ": " + e.what()};
    }
  };
}

namespace {

void fill_defaults(QuickDeps& d) {
  // The three required members are checked first, so a missing one throws before run_quick creates
  // any directory.
  if (!d.artifacts) throw std::invalid_argument("QuickDeps.artifacts is required");
  if (!d.probe) throw std::invalid_argument("QuickDeps.probe is required");
  if (d.disk_root.empty()) throw std::invalid_argument("QuickDeps.disk_root is required");
  // One runner backs both the run_text and the run_bench defaults; a run_text or run_bench that
  // the caller supplied is kept as given.
  ProcessRunner* runner = d.runner ? d.runner : &system_process_runner();
  if (!d.run_text) d.run_text = default_run_text(*runner);
  if (!d.run_bench) {
    // Captures the runner pointer by value; the runner it points to must outlive the run.
    d.run_bench = [runner](const std::vector<std::string>& command, double timeout) {
      return run_llama_bench(command, timeout, *runner);
    };
  }
  if (!d.free_disk) {
    d.free_disk = [](const fs::path& p) { return static_cast<int64_t>(fs::space(p).available); };
  }
  if (!d.clock) d.clock = [] { return std::chrono::system_clock::now(); };
  if (!d.monotonic_seconds) {
    // Only differences of this value are used (the benchmark's wall time), so the steady clock's
    // epoch does not matter.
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
  // Holds references to |deps| and |result|, so both must outlive this object; run_quick creates
  // it inside a local block to keep that true.
  Stages(const fs::path& evidence, QuickDeps& deps, const ProductRules& rules, Json& result)
      : evidence_(evidence), deps_(deps), rules_(rules), r_(result) {}

  // Runs every stage. Returns false when the run failed internally: the
  // classifier must then not be given the plan. Returns normally after an
  // interrupt with the outcome as it stood.
  bool run();

  // The final plan once written (also a refused one).
  const std::optional<Plan>& plan() const { return plan_; }

 private:
  // Called after each external effect returns, so an interrupt that arrives during a probe,
  // download or child process is noticed as soon as that effect ends.
  void check_interrupt() {
    if (deps_.interrupted()) throw InterruptRequested();
  }
  void send(const Json& e) {
    // The check comes before delivery, so no stage's progress event is sent once an interrupt is
    // pending.
    check_interrupt();
    deps_.progress(e);
  }
  void end(const StageEnd& s) {
    // Only status and failure are set; execution, measurements and the other members keep whatever
    // earlier stages wrote.
    r_["outcome"]["status"] = s.status;
    r_["outcome"]["failure"] = {{"classification", s.classification}, {"message", s.message}};
  }

  Capabilities detect_hardware();
  std::string discover(const Capabilities& caps);
  const Plan& list_devices_and_plan(const Capabilities& caps, const std::string& runtime_id);
  void prepare_artifacts(const PlannedRun& plan, const std::string& discovery_runtime_id);
  void benchmark(const PlannedRun& plan);
  // at() throws std::out_of_range when the runtime has no llama-bench entrypoint; it is valid only
  // once discover has set runtime_.
  std::string llama_bench() const { return runtime_->entrypoints.at("llama-bench").string(); }

  fs::path evidence_;
  QuickDeps& deps_;
  const ProductRules& rules_;
  Json& r_;
  // Set only by list_devices_and_plan, so it stays empty when the run ends before planning, and
  // facts_of then yields no facts.
  std::optional<Plan> plan_;
  // The runtime from discover, replaced in prepare_artifacts when the final plan names a different
  // runtime.
  std::optional<MaterializedRuntime> runtime_;
  // Set by prepare_artifacts; benchmark passes its path on the command line.
  std::optional<AcquiredArtifact> model_;
};

Capabilities Stages::detect_hardware() {
  send(event("detecting-hardware"));
  // The probe's result is stored only after the interrupt check, so an interrupted probe leaves no
  // hardware section in the record.
  Json hardware = deps_.probe();
  check_interrupt();
  // The machine fingerprint never enters the evidence.
  if (hardware.is_object() && hardware.contains("host") && hardware["host"].is_object()) {
    hardware["host"].erase("machineId");
  }
  r_["hardware"] = hardware;
  // The free space of disk_root enters the capabilities labelled with QUICK_FREE_DISK_SOURCE.
  Json free = deps_.free_disk(deps_.disk_root);
  return Capabilities::from_probe(hardware, std::nullopt, std::nullopt, free,
                                  std::string(QUICK_FREE_DISK_SOURCE), rules_.normalization);
}

// Writes the discovery plan and prepares its runtime; returns its id.
std::string Stages::discover(const Capabilities& caps) {
  // The discovery plan only chooses a runtime to list devices with. It is written before its
  // refusal check, so a refusal still leaves plan-discovery.json as evidence.
  Plan plan = discovery_runtime(caps, rules_.catalogue, rules_.planner_policy);
  write_evidence_json(evidence_ / "plan-discovery.json", plan.to_json());
  r_["plan"]["discoveryFile"] = "plan-discovery.json";
  // Thrown as a StageEnd, so run records OUTCOME_PLAN_REFUSED with the plan's own code and
  // statement.
  if (plan.is_refused()) throw refused(plan);

  std::string runtime_id = plan.discovery_runtime.value();
  Json e = event("preparing-runtime");
  e["artifactId"] = runtime_id;
  send(e);
  try {
    // Artifact failures become the outcome; any other exception reaches run's internal-error
    // handling.
    runtime_ = deps_.artifacts->materialize_runtime(runtime_id);
  } catch (const ArtifactError& err) {
    throw artifact_failure(err);
  }
  return runtime_id;
}

const Plan& Stages::list_devices_and_plan(const Capabilities& caps, const std::string& runtime_id) {
  send(event("listing-devices"));
  // The listing uses the discovery runtime and may take up to LISTING_TIMEOUT_SECONDS.
  TextRun listing = deps_.run_text({llama_bench(), "--list-devices"}, LISTING_TIMEOUT_SECONDS);
  check_interrupt();
  // devices.log is written before the status check, so a failed listing is still kept as evidence.
  write_exclusive(evidence_ / "devices.log", listing.text);
  r_["execution"]["files"]["devices"] = "devices.log";
  // An absent exit status compares unequal to 0, so a start failure or a time-out also ends the
  // run as runtime unavailable.
  if (listing.exit_code != 0) {
    throw StageEnd{std::string(STATUS_RUNTIME_UNAVAILABLE), std::string(STATUS_RUNTIME_UNAVAILABLE),
                   start_failure_message(listing)};
  }
  // The parsed device rows are tied to the runtime id that listed them.
  const RuntimeDevices devices{runtime_id, parse_runtime_devices(listing.text)};
  r_["runtimeDevices"] = devices.to_json();

  Plan plan = make_plan(caps.with_runtime_devices(devices, dropped_runtime_device_rows(listing.text)), rules_.catalogue, rules_.planner_policy);
  write_evidence_json(evidence_ / "plan.json", plan.to_json());
  // Stored before run checks is_planned, so plan() and QuickOutcome.plan also hold a refused final
  // plan.
  plan_ = std::move(plan);
  r_["plan"]["file"] = "plan.json";
  r_["plan"]["planId"] = plan_->plan_id;
  r_["plan"]["status"] = plan_->status;
  return *plan_;
}

void Stages::prepare_artifacts(const PlannedRun& plan, const std::string& discovery_runtime_id) {
  const PlanTarget& target = plan.target;
  const std::string& model_id = plan.model.id;
  const int64_t model_bytes = plan.model.size_bytes;
  Json e = event("planned");
  e["target"] = target.id;
  e["device"] = target.device ? Json(target.device->name) : Json(nullptr);
  e["model"] = model_id;
  e["modelBytes"] = model_bytes;
  send(e);
  try {
    const std::string& runtime_id = plan.runtime.id;
    // A runtime is materialized again only when the final plan chose a different one; otherwise
    // runtime_ from discover is reused.
    if (runtime_id != discovery_runtime_id) runtime_ = deps_.artifacts->materialize_runtime(runtime_id);
    check_interrupt();
    r_["artifacts"]["runtime"] = runtime_->evidence();

    // The runtime is already in place, so only the model and the reserve
    // count.
    int64_t reserve = rules_.planner_policy.rule("disk-reserve-v1").at("reserveBytes").get<int64_t>();
    // Needed bytes are the model's size when it is not present yet (else 0) plus the policy's
    // reserve, added with saturation. A 4000000000-byte model that is not cached and a
    // 1000000000-byte reserve give 5000000000; a cached model needs only the reserve.
    int64_t needed = saturating_add(deps_.artifacts->is_present(model_id) ? 0 : model_bytes, reserve);
    int64_t free = deps_.free_disk(deps_.disk_root);
    // Free space is read again here, after any runtime download, instead of reusing the figure
    // from detect_hardware.
    if (free < needed) {
      throw StageEnd{std::string(OUTCOME_INSUFFICIENT_DISK), std::string(OUTCOME_INSUFFICIENT_DISK),
                     std::to_string(free) + " bytes free on the cache volume; " +
                         std::to_string(needed) + " needed (artifact plus reserve)"};
    }
    Json acquiring = event("acquiring-model");
    acquiring["artifactId"] = model_id;
    acquiring["sizeBytes"] = model_bytes;
    send(acquiring);
    // Acquisition starts only after the disk check passed; an ArtifactError here is caught below
    // just like one from the runtime.
    model_ = deps_.artifacts->acquire(model_id);
    check_interrupt();
    r_["artifacts"]["model"] = model_->evidence();
  } catch (const ArtifactError& err) {
    throw artifact_failure(err);
  }
}

void Stages::benchmark(const PlannedRun& plan) {
  const PlanTarget& target = plan.target;
  const PlanProfile& profile = plan.profile;
  // The version query's exit status is not checked; a text without a "version:" line records
  // UNKNOWN.
  TextRun version = deps_.run_text({llama_bench(), "--version"}, VERSION_TIMEOUT_SECONDS);
  check_interrupt();
  r_["execution"]["engineVersion"] = engine_version(version.text);

  std::optional<std::string> selector;
  if (target.device) selector = target.device->selector;
  const int64_t gpu_layers = target.gpu_layers;
  std::vector<std::string> command =
      build_command(llama_bench(), model_->path.string(), profile.n_depth, profile.n_prompt,
                    profile.n_gen, profile.repetitions, selector);
  // The GPU layer count is always appended after build_command's arguments, even when it is 0.
  command.push_back("-ngl");
  command.push_back(std::to_string(gpu_layers));
  // Set before the benchmark starts, so an interrupt or internal error during it still records
  // that it was attempted.
  r_["execution"]["attempted"] = true;
  r_["execution"]["command"] = command;

  Json e = event("benchmarking");
  e["repetitions"] = profile.document.at("repetitions");
  e["timeoutSeconds"] = profile.document.at("timeoutSeconds");
  send(e);
  double started = deps_.monotonic_seconds();
  // The wall time spans only run_bench and is measured on the monotonic clock.
  LlamaBenchRun run = deps_.run_bench(command, profile.timeout_seconds);
  double elapsed = deps_.monotonic_seconds() - started;
  check_interrupt();

  Json& x = r_["execution"];
  // Rounded to milliseconds: an elapsed 12.34567 s gives round(12345.67) / 1000 = 12.346.
  x["wallSeconds"] = std::round(elapsed * 1000.0) / 1000.0;
  write_exclusive(evidence_ / "stdout.log", run.stdout_text());
  write_exclusive(evidence_ / "stderr.log", run.stderr_text());
  x["files"]["stdout"] = "stdout.log";
  x["files"]["stderr"] = "stderr.log";
  // gpu_layers > 0 tells the classifier that offload to a device was requested.
  ClassifiedResult classified = classify(run, gpu_layers > 0);
  std::optional<OffloadEvidence> offload = extract_offload_evidence(run.stderr_text());
  x["exitCode"] = run.exit_code() ? Json(*run.exit_code()) : Json(nullptr);
  x["timedOut"] = run.timed_out();
  x["crashed"] = run.crashed();
  // Offload counts come only from the stderr log line; when none is found the member is the text
  // UNKNOWN.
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

bool Stages::run() {
  try {
    Capabilities caps = detect_hardware();
    std::string runtime_id = discover(caps);
    const Plan& plan = list_devices_and_plan(caps, runtime_id);
    // A final plan that is not planned ends the run with its own refusal code and statement; plan_
    // keeps it all the same.
    if (!plan.is_planned()) throw refused(plan);
    r_["protocol"]["profile"] = plan.planned->profile.id;
    prepare_artifacts(*plan.planned, runtime_id);
    benchmark(*plan.planned);
  } catch (const StageEnd& s) {
    // A stage that failed because of the interrupt (a download cut off, a
    // child killed) says nothing about the machine: the run was not tested.
    if (!deps_.interrupted()) end(s);
  } catch (const InterruptRequested&) {
    // The outcome stays as it stood.
  } catch (const std::exception& e) {
    // An exception raised while an interrupt is pending counts as the interrupt: the outcome stays
    // as it stood and the run still counts as sound.
    if (deps_.interrupted()) return true;
    end({std::string(OUTCOME_INTERNAL_ERROR), std::string(OUTCOME_INTERNAL_ERROR),
         kind_name(e) + ": " + e.what()});
    // false makes run_quick give the classifier no plan facts.
    return false;
  } catch (...) {
    // A thrown value outside std::exception has no message to quote, so a fixed text is recorded
    // instead.
    end({std::string(OUTCOME_INTERNAL_ERROR), std::string(OUTCOME_INTERNAL_ERROR),
         "UnknownError: unexpected failure"});
    return false;
  }
  return true;
}

std::optional<PlanFacts> facts_of(const std::optional<Plan>& plan) {
  if (!plan) return std::nullopt;
  PlanFacts facts;
  facts.planned = plan->is_planned();
  // gpu_layers and repetitions are filled only when the plan has a planned run; a refused plan
  // gives facts with planned false and leaves those two members untouched.
  if (plan->planned) {
    facts.gpu_layers = static_cast<double>(plan->planned->target.gpu_layers);
    facts.repetitions = plan->planned->profile.repetitions;
  }
  return facts;
}

}  // namespace

QuickOutcome run_quick(const fs::path& runs_root, QuickDeps deps, const ProductRules& rules) {
  fill_defaults(deps);
  // One clock reading supplies both the startedAt text and the run id, so the two agree.
  const SystemTime start = deps.clock();
  const std::string started_at = utc_iso(start);
  const fs::path run_dir =
      runs_root / (deps.new_run_id ? deps.new_run_id(started_at) : new_run_id(start));
  const fs::path evidence = run_dir / EVIDENCE_DIR;
  // The run owns its directory: one that exists already is never reused.
  fs::create_directories(runs_root);
  // create_directory returns false when the directory already exists, and the run throws before
  // any evidence is written.
  if (!fs::create_directory(run_dir)) {
    throw FileError("Run directory already exists: " + run_dir.string(), EEXIST);
  }
  fs::create_directory(evidence);

  QuickOutcome out;
  out.run_dir = run_dir;
  out.result = initial_quick_result(run_dir.filename().string(), started_at);
  bool interrupted = false;
  {
    // The stages, result.json, the classification and the seal all run inside this block.
    InterruptScope scope;
    Stages stages(evidence, deps, rules, out.result);
    const bool sound = stages.run();
    out.plan = stages.plan();

    // finishedAt is recorded after every run, including one that failed or was interrupted.
    out.result["run"]["finishedAt"] = utc_iso(deps.clock());
    // progress is called directly rather than through send, so the sealing event is delivered even
    // while an interrupt is pending.
    deps.progress(event("sealing"));
    write_evidence_json(evidence / "result.json", out.result);
    // A run that failed internally gives the classifier no plan facts, even when a plan was
    // written.
    const std::optional<PlanFacts> facts = sound ? facts_of(out.plan) : std::nullopt;
    out.classification =
        classify_quick_run(out.result, facts,
                           deps.classifier_policy ? load_classifier_policy(deps.classifier_policy)
                                                  : rules.classifier_policy);
    write_evidence_json(evidence / "classification.json", out.classification);
    // Sealing comes after result.json and classification.json, so both are covered by the seal.
    seal_directory(evidence);
    // Read after sealing, so an interrupt at any point up to here still leaves sealed evidence
    // before QuickInterrupted is thrown.
    interrupted = deps.interrupted();
  }
  if (interrupted) throw QuickInterrupted(run_dir);

  // Envelopes are written only after a seal that was not interrupted, and their exceptions reach
  // the caller.
  if (deps.write_envelopes) {
    EnvelopeResult env = deps.write_envelopes(run_dir);
    out.envelope_local = std::move(env.envelope_local);
    out.envelope_upload_safe = std::move(env.envelope_upload_safe);
    out.privacy_findings = std::move(env.privacy_findings);
  }
  Json done = event("done");
  done["outcome"] = out.result["outcome"]["status"];
  // True only when write_envelopes returned an upload-safe envelope; without write_envelopes it is
  // false.
  done["uploadSafe"] = out.envelope_upload_safe.has_value();
  deps.progress(done);
  return out;
}

}  // namespace brisvane
