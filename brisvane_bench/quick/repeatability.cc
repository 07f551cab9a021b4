/*
 * Reads sealed Quick run directories back and compares them. describe_run condenses one run's
 * result.json, plan.json and classification.json, together with the seal, trace and upload-safe
 * envelope checks, into a row. summarize gathers those rows into counts, a same-decision check and
 * across-run spreads of the throughput means, and render_markdown turns such a summary into a
 * table and a few sentences. Missing members come out as "UNKNOWN" or null, while a run whose
 * start and finish times cannot be read throws SourceError. Only runs whose outcome is PASS feed
 * the across-run statistics and the worst within-run coefficient of variation.
 */
#include "brisvane_bench/quick/repeatability.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/core/ids.h"
#include "brisvane_bench/evidence/envelope.h"
#include "brisvane_bench/evidence/lift.h"
#include "brisvane_bench/evidence/privacy.h"
#include "brisvane_bench/evidence/run_envelopes.h"
#include "brisvane_bench/evidence/source.h"
#include "brisvane_bench/evidence/trace.h"

namespace brisvane::repeatability {
namespace {

using evidence::value_or_null;

namespace fs = std::filesystem;

constexpr const char* kUnknown = "UNKNOWN";
// The two throughput statistics, read from /measurements and summarized both per run and across
// runs.
constexpr const char* kStatistics[] = {"promptTokensPerSecond", "generationTokensPerSecond"};

// The value at |pointer|, or "UNKNOWN" when the member is missing (a
// recorded null stays null).
Json at_or_unknown(const Json& document, const char* pointer) {
  // A present null is returned as null; only an absent member becomes UNKNOWN.
  const Json* found = evidence::find_pointer(document, pointer);
  return found != nullptr ? *found : Json(kUnknown);
}

// A finite double as itself, anything the arithmetic overflowed to as
// "UNKNOWN": numbers near the double range must not end as NaN or infinity,
// which no JSON text can hold.
Json finite_or_unknown(double value) { return std::isfinite(value) ? Json(value) : Json(kUnknown); }

Json throughput_summary(const Json& statistic) {
  Json out = Json::object();
  const Json& mean = member_or_null(statistic, "mean");
  // Without an object holding a numeric mean, all four members are UNKNOWN; with a numeric mean, a
  // missing stddev or samples becomes null instead.
  if (!statistic.is_object() || !mean.is_number()) {
    for (const char* key : {"mean", "stddev", "cv", "samples"}) out[key] = kUnknown;
    return out;
  }
  const Json* stddev = evidence::find_pointer(statistic, "/stddev");
  const Json* samples = evidence::find_pointer(statistic, "/samples");
  out["mean"] = mean;
  out["stddev"] = stddev != nullptr ? *stddev : Json();
  const double m = mean.get<double>();
  // cv is stddev divided by mean and needs a numeric stddev and a positive mean: a mean of 100 and
  // a stddev of 5 give 0.05, and a mean of 0 or below gives UNKNOWN.
  out["cv"] = stddev != nullptr && stddev->is_number() && m > 0 ? finite_or_unknown(stddev->get<double>() / m)
                                                                : Json(kUnknown);
  out["samples"] = samples != nullptr ? *samples : Json();
  return out;
}

// Seconds between the two times, rounded to three decimals the way a
// decimal rounding of the exact binary value does (printf rounds exactly).
double duration_seconds(int64_t start_micros, int64_t finish_micros) {
  // The microsecond difference in seconds is printed with three decimals and parsed back: 1234567
  // µs becomes 1.234567, printed as "1.235", returned as 1.235.
  const double seconds = static_cast<double>(finish_micros - start_micros) / 1e6;
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return std::strtod(text, nullptr);
}

Json selected_device(const Json& result, const Json& plan) {
  const Json device_id = value_or_null(plan, "/target/device/deviceId");
  const Json& devices = member_or_null(result, "runtimeDevices");
  // UNKNOWN when the plan names no device or the result has no device list; otherwise the first
  // listed device with the same deviceId is used.
  if (device_id.is_null() || !devices.is_array()) return kUnknown;
  for (const Json& device : devices) {
    if (member_or_null(device, "deviceId") != device_id) continue;
    Json out = Json::object();
    // Only these five members are copied, absent ones as null.
    for (const char* key : {"deviceId", "name", "totalBytes", "freeBytes", "unifiedMemory"}) {
      out[key] = member_or_null(device, key);
    }
    return out;
  }
  return kUnknown;
}

Json decision_record(const Json& result, const Json& plan, const Json& classification) {
  // The fields that identify a decision, each null when absent; summarize compares their canonical
  // hash when decision ids are missing.
  Json d = Json::object();
  d["target"] = value_or_null(plan, "/target/id");
  d["device"] = value_or_null(plan, "/target/device/deviceId");
  d["model"] = value_or_null(result, "/artifacts/model/artifact/artifactId");
  d["runtime"] = value_or_null(result, "/artifacts/runtime/artifact/artifactId");
  d["profile"] = value_or_null(plan, "/profile/id");
  d["plannerPolicySha256"] = value_or_null(plan, "/planner/policySha256");
  d["catalogueSha256"] = value_or_null(plan, "/catalogue/sha256");
  d["classifierPolicySha256"] = value_or_null(classification, "/policy/sha256");
  return d;
}

// envelope.upload-safe.json exists, validates against the envelope schema,
// re-derives from the evidence and scans clean. A file that cannot be read
// as JSON is simply not a verified upload-safe envelope.
bool upload_safe_verifies(const fs::path& run_dir, const fs::path& evidence_dir) {
  Json envelope;
  try {
    // Opens the run directory rather than the evidence directory because the envelope sits beside
    // the evidence. A SourceError while opening or loading counts as not verified, while other
    // exceptions propagate.
    evidence::ReadOnlyRunDirectory run(run_dir);
    if (!run.exists(evidence::UPLOAD_SAFE_ENVELOPE_FILE)) return false;
    envelope = run.load_json(evidence::UPLOAD_SAFE_ENVELOPE_FILE);
  } catch (const SourceError&) {
    return false;
  }
  // All three checks must return no findings; && stops at the first one that has some.
  return evidence::validate_envelope(envelope).empty() && evidence::verify_trace(envelope, evidence_dir).empty() &&
         evidence::scan(envelope).empty();
}

std::string run_name(const fs::path& run_dir) {
  // lexically_normal keeps a trailing separator, which leaves an empty file name.
  fs::path p = run_dir.lexically_normal();
  if (p.filename().empty()) p = p.parent_path();  // "runs/x/" names x
  return p.filename().string();
}

// A value that is not text never equals the text, even when it would print the same.
bool text_equals(const Json& value, const char* text) { return value.is_string() && value == text; }

// The key of a value in a count table: a text as itself, anything else
// (a missing verdict) as its JSON text.
std::string key_text(const Json& value) {
  // A null verdict becomes the key "null", so missing verdicts are counted together rather than
  // dropped.
  return value.is_string() ? value.get<std::string>() : write_one_line(value);
}

}  // namespace

Json describe_run(const fs::path& run_dir) {
  const fs::path evidence_dir = run_dir / "evidence";
  evidence::ReadOnlyRunDirectory evidence(evidence_dir);
  // All three records must load; if any of them fails to load, the failure propagates to the
  // caller.
  const Json result = evidence.load_json("result.json");
  const Json plan = evidence.load_json("plan.json");
  const Json classification = evidence.load_json("classification.json");

  const Json started = value_or_null(result, "/run/startedAt"),
             finished = value_or_null(result, "/run/finishedAt");
  std::optional<int64_t> start_micros, finish_micros;
  if (started.is_string()) start_micros = parse_utc_iso_micros(started.get<std::string>());
  if (finished.is_string()) finish_micros = parse_utc_iso_micros(finished.get<std::string>());
  // Both timestamps must parse, because runDurationSeconds is derived from them.
  if (!start_micros || !finish_micros) {
    throw SourceError(run_dir.string() + ": result.json lacks a readable /run/startedAt and /run/finishedAt");
  }

  // The local envelope is lifted from the evidence to read the seal status and to check its trace.
  const Json local = evidence::lift(evidence_dir);

  Json d = Json::object();
  d["runId"] = run_name(run_dir);
  d["outcome"] = value_or_null(result, "/outcome/status");
  d["failure"] = value_or_null(result, "/outcome/failure/message");
  d["canRun"] = value_or_null(classification, "/canRun/verdict");
  d["usable"] = value_or_null(classification, "/usable/verdict");
  for (const char* statistic : kStatistics) {
    d[statistic] = throughput_summary(member_or_null(member_or_null(result, "measurements"), statistic));
  }
  d["benchmarkWallSeconds"] = at_or_unknown(result, "/execution/wallSeconds");
  // Derived from the recorded start and finish times, so it covers the whole run and not only the
  // benchmark's wallSeconds.
  d["runDurationSeconds"] = duration_seconds(*start_micros, *finish_micros);
  d["offload"] = at_or_unknown(result, "/execution/offload");
  d["device"] = selected_device(result, plan);
  d["decision"] = decision_record(result, plan, classification);
  d["planId"] = member_or_null(plan, "planId");
  d["decisionId"] = member_or_null(plan, "decisionId");
  Json verification = Json::object();
  verification["seal"] = value_or_null(local, "/source/seal/status");
  verification["localTrace"] = evidence::verify_trace(local, evidence_dir).empty();
  verification["uploadSafe"] = upload_safe_verifies(run_dir, evidence_dir);
  d["verification"] = std::move(verification);
  return d;
}

Json spread(const std::vector<Json>& values) {
  Json out = Json::object();
  // n is set even for an empty list, which then has no other members; render_markdown skips a
  // statistic whose n is 0.
  out["n"] = values.size();
  if (values.empty()) return out;
  // Welford's running mean and sum of squares: no sum of all values that
  // could overflow before the division.
  const Json* lowest = &values.front();
  // min and max keep the original Json values, so an integer input stays an integer in the output.
  const Json* highest = &values.front();
  double mean = 0.0, m2 = 0.0;
  size_t k = 0;
  for (const Json& value : values) {
    const double x = value.get<double>();
    if (x < lowest->get<double>()) lowest = &value;
    if (x > highest->get<double>()) highest = &value;
    ++k;
    const double delta = x - mean;
    mean += delta / static_cast<double>(k);
    // A Welford step: for the values 2 and 4, mean goes to 2 and then 3, and m2 goes to 0 and then
    // 2.
    m2 += delta * (x - mean);
  }
  // Sample standard deviation with n - 1: the example gives sqrt(2 / 1) ≈ 1.414, and a single
  // value gives 0.
  const double stddev = values.size() > 1 ? std::sqrt(m2 / static_cast<double>(values.size() - 1)) : 0.0;
  out["min"] = *lowest;
  out["max"] = *highest;
  out["mean"] = finite_or_unknown(mean);
  out["stddev"] = finite_or_unknown(stddev);
  // The example's cv is 1.414 / 3 ≈ 0.471; a zero mean gives UNKNOWN rather than a division.
  out["cv"] = mean == 0.0 ? Json(kUnknown) : finite_or_unknown(stddev / mean);
  return out;
}

Json summarize(const std::vector<fs::path>& run_dirs, const Json& classifier_maximum) {
  Json runs = Json::array();
  // Every run is described first, so one unreadable run throws before anything is counted.
  for (const fs::path& dir : run_dirs) runs.push_back(describe_run(dir));

  size_t completed = 0;
  std::map<std::string, int64_t> outcomes;
  Json verdicts = Json::object();  // first appearance order
  bool all_verified = true;
  // Starts true only when there are runs; an empty list gives sameDecision false, because no set
  // then has exactly one member.
  bool every_run_has_decision_id = !runs.empty();
  std::set<std::string> decision_ids, decisions_by_fields, plan_ids;
  std::map<std::string, std::vector<Json>> means;
  std::optional<double> worst_cv;

  for (const Json& run : runs) {
    const bool pass = text_equals(run["outcome"], "PASS");
    if (pass) ++completed;
    ++outcomes[key_text(run["outcome"])];
    const std::string pair = key_text(run["canRun"]) + "/" + key_text(run["usable"]);
    // Pairs are keyed "<canRun>/<usable>" and kept in the order they first appear, unlike
    // outcomes, which the std::map sorts by name.
    verdicts[pair] = verdicts.value(pair, int64_t{0}) + 1;

    const Json& v = run["verification"];
    // A run counts as verified only with a VERIFIED seal and both trace checks true; one failing
    // run makes allVerified false.
    all_verified = all_verified && text_equals(v["seal"], "VERIFIED") && v["localTrace"] == true &&
                   v["uploadSafe"] == true;

    const Json& id = run["decisionId"];
    // A single empty or non-text decisionId makes the comparison fall back to the decision fields
    // for all runs.
    if (id.is_string() && !id.get<std::string>().empty()) {
      decision_ids.insert(id.get<std::string>());
    } else {
      every_run_has_decision_id = false;
    }
    // Canonical hashing makes equal decision records equal as strings in the set.
    decisions_by_fields.insert(hashing_canonical(run["decision"]));
    plan_ids.insert(hashing_canonical(run["planId"]));  // a missing id is one value of its own

    // Only PASS runs contribute means and within-run cv values.
    if (!pass) continue;
    for (const char* statistic : kStatistics) {
      const Json& summary = run[statistic];
      // A completed run whose mean is not a number (a stand-in or a future
      // engine that printed no rate) has nothing to contribute to the
      // across-run spread: it is left out of that statistic rather than
      // averaged as garbage, and still listed with its row.
      if (summary["mean"].is_number()) means[statistic].push_back(summary["mean"]);
      const Json& cv = summary["cv"];
      // The largest cv over both statistics of all completed runs; value_or seeds it with the
      // first cv seen.
      if (cv.is_number()) worst_cv = std::max(worst_cv.value_or(cv.get<double>()), cv.get<double>());
    }
  }

  Json counts = Json::object();
  counts["total"] = runs.size();
  counts["completed"] = completed;
  Json outcome_counts = Json::object();
  for (const auto& [status, count] : outcomes) outcome_counts[status] = count;
  counts["outcomes"] = std::move(outcome_counts);
  counts["verdicts"] = std::move(verdicts);

  // When every run has an id, distinct ids decide; otherwise distinct decision-field hashes do.
  // Two runs that both carry id a give 1, so sameDecision is true.
  const size_t distinct_decisions = every_run_has_decision_id ? decision_ids.size() : decisions_by_fields.size();

  Json s = Json::object();
  s["schema"] = SCHEMA;
  s["version"] = VERSION;
  s["note"] = NOTE;
  s["runs"] = std::move(runs);
  s["counts"] = std::move(counts);
  s["allVerified"] = all_verified;
  s["sameDecision"] = distinct_decisions == 1;
  // The std::set yields the ids sorted and without duplicates.
  s["decisionIds"] = Json(std::vector<std::string>(decision_ids.begin(), decision_ids.end()));
  s["distinctPlanIds"] = plan_ids.size();
  Json across = Json::object();
  // means[statistic] creates an empty list for a statistic that no completed run supplied, so
  // spread reports n 0 for it.
  for (const char* statistic : kStatistics) across[statistic] = spread(means[statistic]);
  s["acrossRuns"] = std::move(across);
  Json within = Json::object();
  // UNKNOWN when no completed run had a numeric cv.
  within["max"] = worst_cv ? Json(*worst_cv) : Json(kUnknown);
  within["classifierMaximum"] = classifier_maximum;
  s["withinRunCv"] = std::move(within);
  return s;
}

// ---- Markdown ----

namespace {

// A value as the report writes it: floating-point numbers with |decimals|
// fixed decimals (or in shortest round-trip form when |decimals| < 0),
// integers and texts as they are, booleans as True and False.
std::string cell(const Json& value, int decimals = -1) {
  // Only floating-point numbers take fixed decimals; an integer prints as written even in a column
  // that asks for decimals.
  if (value.is_number_float()) {
    const double x = value.get<double>();
    if (decimals < 0) return format_double(x);
    // A double near its maximum has over 300 digits before the point in fixed form, which fits in
    // 400 characters with the 2 or 4 decimals used here.
    char text[400];  // room for the widest fixed form of a double
    std::snprintf(text, sizeof text, "%.*f", decimals, x);
    return text;
  }
  if (value.is_number_integer()) return write_one_line(value);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return write_one_line(value);
}

}  // namespace

std::string render_markdown(const Json& summary) {
  std::string out;
  // One row per run; text values such as UNKNOWN appear as they are in the numeric columns.
  out += "| Run | Outcome | CAN RUN / USABLE | pp tok/s (cv) | tg tok/s (cv) | bench s | run s | verified |\n";
  out += "|---|---|---|---|---|---|---|---|\n";
  const Json& runs = member_or_null(summary, "runs");
  if (runs.is_array()) {
    for (const Json& run : runs) {
      const Json& pp = member_or_null(run, "promptTokensPerSecond");
      const Json& tg = member_or_null(run, "generationTokensPerSecond");
      const Json& v = member_or_null(run, "verification");
      // The same rule as allVerified: a VERIFIED seal and both trace checks true, otherwise the
      // cell reads NO.
      const bool verified = text_equals(member_or_null(v, "seal"), "VERIFIED") &&
                            member_or_null(v, "localTrace") == true && member_or_null(v, "uploadSafe") == true;
      out += "| " + cell(member_or_null(run, "runId")) + " | " + cell(member_or_null(run, "outcome")) + " | " +
             cell(member_or_null(run, "canRun")) + " / " + cell(member_or_null(run, "usable")) + " | " +
             cell(member_or_null(pp, "mean"), 2) + " (" + cell(member_or_null(pp, "cv"), 4) + ") | " +
             cell(member_or_null(tg, "mean"), 2) + " (" + cell(member_or_null(tg, "cv"), 4) + ") | " +
             cell(member_or_null(run, "benchmarkWallSeconds")) + " | " +
             cell(member_or_null(run, "runDurationSeconds")) + " | " + (verified ? "yes" : "NO") + " |\n";
    }
  }
  const Json& across = member_or_null(summary, "acrossRuns");
  const std::pair<const char*, const char*> labels[] = {{"Prompt processing", "promptTokensPerSecond"},
                                                        {"Generation", "generationTokensPerSecond"}};
  for (const auto& [label, statistic] : labels) {
    const Json& s = member_or_null(across, statistic);
    const Json& n = member_or_null(s, "n");
    // A statistic without completed numeric means (n missing or 0) gets no line.
    if (!n.is_number() || n.get<double>() <= 0) continue;
    out += "\n" + std::string(label) + " across " + cell(n) + " completed runs: min " +
           cell(member_or_null(s, "min"), 2) + ", max " + cell(member_or_null(s, "max"), 2) + ", mean " +
           cell(member_or_null(s, "mean"), 2) + ", cv " + cell(member_or_null(s, "cv"), 4) + "\n";
  }
  const Json& within = member_or_null(summary, "withinRunCv");
  // The closing line is always written, with None wherever the summary lacks a member.
  out += "\nWorst within-run cv: " + cell(member_or_null(within, "max"), 4) + " (classifier maximum " +
         cell(member_or_null(within, "classifierMaximum")) + "). Same decision for every run: " +
         cell(member_or_null(summary, "sameDecision")) + "; distinct planIds: " +
         cell(member_or_null(summary, "distinctPlanIds")) + ".\n";
  return out;
}

}  // namespace brisvane::repeatability
