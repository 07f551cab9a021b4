/*
 * Builds, writes and checks validation manifests for Quick runs. build_manifest reads a raw run's
 * result, plan and classification, lifts a fresh local envelope from the evidence, hashes each
 * file directly inside evidence/, records each verification as a boolean or a word, and extracts a
 * few facts. write_committed pairs that manifest with a byte copy of the upload-safe envelope, and
 * verify_manifest checks the pair against itself and, given the raw run, against a manifest
 * rebuilt from it. The fact helpers read with null fallbacks, so absent members become null, while
 * required throws for members the checks need.
 */
#include "brisvane_bench/quick/validation_manifest.h"

#include <map>

#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/evidence/envelope.h"
#include "brisvane_bench/evidence/lift.h"
#include "brisvane_bench/evidence/privacy.h"
#include "brisvane_bench/evidence/seal.h"
#include "brisvane_bench/evidence/source.h"
#include "brisvane_bench/evidence/trace.h"

namespace brisvane::validation_manifest {
namespace {

using evidence::value_or_null;

namespace fs = std::filesystem;

// The only seal status the checks accept; any other value, null included, fails.
constexpr const char* kVerified = "VERIFIED";

// A manifest member the checks cannot do without.
const Json& required(const Json& manifest, const char* pointer) {
  // A missing member throws instead of comparing as null, so an incomplete manifest is an error
  // rather than a reported problem.
  const Json* found = evidence::find_pointer(manifest, pointer);
  if (found == nullptr) throw SourceError(std::string(MANIFEST) + " lacks " + pointer);
  return *found;
}

std::string run_name(const fs::path& run_dir) {
  // Normalizing first makes "runs/./x" and "runs/y/../x" both name x, so equivalent spellings give
  // the same runId and output directory.
  fs::path p = run_dir.lexically_normal();
  if (p.filename().empty()) p = p.parent_path();  // "runs/x/" names x
  return p.filename().string();
}

// {id, sha256} of an acquisition record; both null without one.
Json artifact_fact(const Json& record) {
  Json out = Json::object();
  out["id"] = value_or_null(record, "/artifact/artifactId");
  out["sha256"] = value_or_null(record, "/verification/sha256");
  return out;
}

// Non-object values pass through unchanged; an object keeps only unit, mean, stddev and samples,
// each null when absent, so no other statistic member reaches the manifest.
Json measurement_fact(const Json& value) {
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const char* key : {"unit", "mean", "stddev", "samples"}) out[key] = member_or_null(value, key);
  return out;
}

Json facts(const Json& result, const Json& plan, const Json& classification) {
  const Json& target = member_or_null(plan, "target");
  const Json device_id = value_or_null(target, "/device/deviceId");

  Json f = Json::object();
  f["outcome"] = value_or_null(result, "/outcome/status");
  f["offload"] = value_or_null(result, "/execution/offload");
  Json t = Json::object();
  t["id"] = member_or_null(target, "id");
  t["backend"] = member_or_null(target, "backend");
  t["deviceId"] = device_id;
  t["vendor"] = value_or_null(target, "/device/vendor");
  f["target"] = std::move(t);
  f["device"] = nullptr;
  const Json& devices = member_or_null(result, "runtimeDevices");
  // Only the first runtime device whose deviceId equals the plan's target is described; a null
  // target id or a runtimeDevices that is not an array leaves device null.
  if (!device_id.is_null() && devices.is_array()) {
    for (const Json& device : devices) {
      if (member_or_null(device, "deviceId") != device_id) continue;
      Json d = Json::object();
      for (const char* key : {"name", "totalBytes", "unifiedMemory"}) d[key] = member_or_null(device, key);
      f["device"] = std::move(d);
      break;
    }
  }
  f["catalogue"] = member_or_null(plan, "catalogue");
  f["runtime"] = artifact_fact(value_or_null(result, "/artifacts/runtime"));
  f["model"] = artifact_fact(value_or_null(result, "/artifacts/model"));
  // With no measurements member both statistics come out null rather than throwing.
  for (const char* statistic : {"promptTokensPerSecond", "generationTokensPerSecond"}) {
    f[statistic] = measurement_fact(member_or_null(member_or_null(result, "measurements"), statistic));
  }
  f["canRun"] = value_or_null(classification, "/canRun/verdict");
  f["usable"] = value_or_null(classification, "/usable/verdict");
  f["classifierPolicy"] = member_or_null(classification, "policy");
  f["planId"] = member_or_null(plan, "planId");
  f["decisionId"] = member_or_null(plan, "decisionId");
  return f;
}

// Name -> SHA-256 of a list of {name, sha256} records; other entries are
// left out, so they count as differences.
std::map<std::string, std::string> digests_by_name(const Json& files) {
  // Because whole maps are compared, file order does not matter, and a name listed twice keeps its
  // last digest.
  std::map<std::string, std::string> out;
  if (!files.is_array()) return out;
  for (const Json& f : files) {
    const Json& name = member_or_null(f, "name");
    const Json& sha = member_or_null(f, "sha256");
    if (name.is_string() && sha.is_string()) out[name.get<std::string>()] = sha.get<std::string>();
  }
  return out;
}

// A run that acquired no model records a null hash in the manifest's facts
// while its upload-safe envelope says "UNKNOWN": both mean "no model", so
// they agree; any recorded hash must match exactly.
bool same_model_hash(const Json& envelope_sha, const Json& fact_sha) {
  const auto none = [](const Json& v) { return v.is_null() || (v.is_string() && v == "UNKNOWN"); };
  // A null against "UNKNOWN" agrees here; a recorded hash against null or "UNKNOWN" falls through
  // to the exact comparison and differs.
  if (none(envelope_sha) && none(fact_sha)) return true;
  return envelope_sha == fact_sha;
}

}  // namespace

Json build_manifest(const fs::path& raw_run) {
  evidence::ReadOnlyRunDirectory run(raw_run);
  const fs::path evidence_dir = raw_run / "evidence";
  evidence::ReadOnlyRunDirectory evidence(evidence_dir);
  const Json result = evidence.load_json("result.json");
  const Json plan = evidence.load_json("plan.json");
  const Json classification = evidence.load_json("classification.json");
  const Json upload_safe = run.load_json(UPLOAD_SAFE);
  // The digest is taken of the envelope file as it lies on disk, the same bytes write_committed
  // copies and verify_manifest rehashes with sha256_hex.
  const std::string upload_safe_sha = run.describe(UPLOAD_SAFE).sha256;

  // The seal status and local trace check come from this fresh lift of the current evidence bytes,
  // not from any stored envelope.
  const Json local = evidence::lift(evidence_dir);
  const Json seal_status = value_or_null(local, "/source/seal/status");

  Json files = Json::array();
  for (const std::string& name : evidence.file_names()) {
    if (name.find('/') != std::string::npos) continue;  // only files directly inside
    const evidence::SourceFile f = evidence.describe(name);
    files.push_back(Json::object({{"name", f.name}, {"sha256", f.sha256}, {"sizeBytes", f.size_bytes}}));
  }
  Json seal = Json::object();
  seal["file"] = evidence::SEAL_FILE;
  // A missing seal file records a null digest instead of throwing; the status still comes from the
  // lift.
  seal["sha256"] = evidence.exists(evidence::SEAL_FILE) ? Json(evidence.describe(evidence::SEAL_FILE).sha256) : Json();
  seal["status"] = seal_status;
  Json raw = Json::object();
  raw["location"] = RAW_LOCATION;
  raw["files"] = std::move(files);
  raw["seal"] = std::move(seal);

  Json envelope_record = Json::object();
  envelope_record["file"] = UPLOAD_SAFE;
  envelope_record["sha256"] = upload_safe_sha;

  // An empty identifier list: the result must not depend on whose machine
  // builds the manifest.
  const std::vector<std::string> no_identifiers;
  // Each check records only whether its findings list is empty, so no finding text enters the
  // manifest.
  Json verification = Json::object();
  verification["tool"] = VERIFIER;
  verification["seal"] = seal_status;
  verification["localEnvelopeTrace"] = evidence::verify_trace(local, evidence_dir).empty();
  verification["uploadSafeSchema"] = evidence::validate_envelope(upload_safe).empty();
  verification["uploadSafeTrace"] = evidence::verify_trace(upload_safe, evidence_dir).empty();
  // verify_manifest never reads this word directly: it rescans the committed envelope, and the
  // word is compared only within the rebuilt verification member.
  verification["uploadSafePrivacyScan"] = evidence::scan(upload_safe, no_identifiers).empty() ? "clean" : "FINDINGS";

  Json m = Json::object();
  m["schema"] = SCHEMA;
  m["version"] = VERSION;
  m["derived"] = true;
  m["note"] = NOTE;
  // The same name write_committed uses for the output subdirectory.
  m["runId"] = run_name(raw_run);
  m["rawEvidence"] = std::move(raw);
  m["uploadSafeEnvelope"] = std::move(envelope_record);
  m["verification"] = std::move(verification);
  m["facts"] = facts(result, plan, classification);
  return m;
}

fs::path write_committed(const fs::path& raw_run, const fs::path& out_dir) {
  // The manifest is built before anything is created, so a run that cannot be described leaves
  // out_dir untouched.
  const Json manifest = build_manifest(raw_run);
  evidence::ReadOnlyRunDirectory run(raw_run);
  // Copied as raw bytes, not reserialized, so the copy still hashes to the digest the manifest
  // records.
  const std::string envelope_bytes = run.read_bytes(UPLOAD_SAFE);
  const fs::path dir = out_dir / run_name(raw_run);
  fs::create_directories(dir);
  write_atomic(dir / MANIFEST, write_json(manifest, pretty_style(/*ensure_ascii=*/true)));
  write_atomic(dir / UPLOAD_SAFE, envelope_bytes);
  return dir;
}

std::vector<std::string> verify_manifest(const fs::path& committed, const std::optional<fs::path>& raw_run) {
  evidence::ReadOnlyRunDirectory dir(committed);
  const Json manifest = dir.load_json(MANIFEST);
  const std::string& envelope_bytes = dir.read_bytes(UPLOAD_SAFE);
  // An envelope that is not JSON throws here rather than being reported as a problem.
  const Json envelope = evidence::parse_source_json(UPLOAD_SAFE, envelope_bytes);

  std::vector<std::string> problems;
  // derived must be the boolean true and schema must equal SCHEMA.
  if (member_or_null(manifest, "schema") != SCHEMA || member_or_null(manifest, "derived") != true) {
    problems.push_back("not a derived validation manifest");
  }
  // The digest is recomputed from the committed bytes, so any edit to the envelope, even
  // whitespace, is reported.
  if (Json(sha256_hex(envelope_bytes)) != required(manifest, "/uploadSafeEnvelope/sha256")) {
    problems.push_back("upload-safe envelope differs from the one the manifest recorded");
  }
  // Scanned with no identifiers, as build_manifest scans, so both sides judge the envelope alike.
  if (!evidence::validate_envelope(envelope).empty() || !evidence::scan(envelope, std::vector<std::string>{}).empty()) {
    problems.push_back("upload-safe envelope is not schema-valid and privacy-clean");
  }
  // Only name-to-digest pairs are compared: sizes and order are ignored, and entries without a
  // string name and digest drop out on both sides.
  if (digests_by_name(required(manifest, "/rawEvidence/files")) !=
      digests_by_name(value_or_null(envelope, "/source/files"))) {
    problems.push_back("upload-safe envelope and manifest describe different raw files");
  }
  // The manifest records the seal status twice (with the raw files and
  // among the verifications); either one short of VERIFIED counts.
  if (value_or_null(envelope, "/source/seal/status") != kVerified ||
      required(manifest, "/rawEvidence/seal/status") != kVerified ||
      required(manifest, "/verification/seal") != kVerified) {
    problems.push_back("seal not verified");
  }
  // These three must be the boolean true, not merely truthy.
  if (required(manifest, "/verification/localEnvelopeTrace") != true ||
      required(manifest, "/verification/uploadSafeSchema") != true ||
      required(manifest, "/verification/uploadSafeTrace") != true) {
    problems.push_back("a recorded verification failed");
  }
  // Only the outcome and the model hash are cross-checked against the envelope; the other facts
  // are compared only against a rebuild from the raw run.
  if (value_or_null(envelope, "/outcome/sourceStatus") != required(manifest, "/facts/outcome") ||
      !same_model_hash(value_or_null(envelope, "/model/sha256"),
                       required(manifest, "/facts/model/sha256"))) {
    problems.push_back("derived facts disagree with the upload-safe envelope");
  }
  // schema, version, note and runId are outside this comparison, and each differing member adds
  // its own problem in the listed order.
  if (raw_run) {
    const Json rebuilt = build_manifest(*raw_run);
    for (const char* member : {"rawEvidence", "uploadSafeEnvelope", "verification", "facts"}) {
      const std::string pointer = std::string("/") + member;
      // An order-insensitive comparison lets a reformatted or key-reordered manifest still match
      // its rebuild.
      if (!json_equal_ignoring_order(rebuilt[member], required(manifest, pointer.c_str()))) {
        problems.push_back(std::string(member) + " does not match the raw run");
      }
    }
  }
  return problems;
}

}  // namespace brisvane::validation_manifest
