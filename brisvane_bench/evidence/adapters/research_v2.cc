/*
 * Lifts a research-v2 run into a local envelope. lift() checks the schema version and requires
 * preflight.json and manifest.json. It then settles on a research root, which is either given or
 * found by walking up from the run. When that root holds the review registry, consult() collects
 * the reviews written for this run's result.json and checks each one's hash. lift_body() maps
 * result.json, preflight.json, manifest.json and the deciding review onto envelope fields through
 * one Tracer, and lift_accelerators() expands the host's accelerator ids. The registry's hash and
 * the applied reviews go into the source section, and the traced body and entries are merged last.
 */
#include "brisvane_bench/evidence/adapters/research_v2.h"

#include "brisvane_bench/evidence/envelope.h"
#include "brisvane_bench/evidence/trace.h"

namespace brisvane::evidence::research_v2 {
namespace {

// These file names serve as document keys for the Tracer, and as the suffix of a review's path.
constexpr const char* kResult = "result.json";
constexpr const char* kPreflight = "preflight.json";
constexpr const char* kManifest = "manifest.json";

// These are the reasons written for fields that the research format keeps only as raw output, or
// does not hold at all.
constexpr const char* kNoOsDetails = "research-v2 keeps OS details only as raw command output, which is not parsed";
constexpr const char* kNotInSnapshot = "Not recorded in the enrolled-host snapshot";
constexpr const char* kGpuByIdOnly = "The enrolled-host snapshot references accelerators by Vesk id only";

// Only schema_version decides the format. A missing member reads as null and does not match.
bool is_v2(const Json& result) {
  return result.is_object() && result.value("schema_version", Json()) == SOURCE_SCHEMA_VERSION;
}

// The error-code overload makes a missing or unreadable path read as false instead of throwing.
// find_research_root relies on this to stay free of exceptions.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Returns nullptr for a non-object or a missing key, so that malformed registry entries can be
// inspected without throwing.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// What the review registry says about this run.
struct Reviews {
  Json object;                      // the source section's "reviews"
  // These are the files read from outside the run directory, each as a name and sha256. The list
  // stays empty when no registry was consulted.
  Json external_files = Json::array();
  std::optional<size_t> deciding;   // index of the last applicable review
};

// With no registry, deciding stays empty, so lift_body() takes the outcome from result.json, and
// no external file is listed.
Reviews not_available() {
  Reviews r;
  r.object = Json::object();
  r.object["status"] = "NOT_AVAILABLE";
  r.object["note"] = "No research review registry was found; validity is as recorded by the run";
  return r;
}

// A missing member becomes JSON null, so every applied item carries the same four keys.
Json copy_or_null(const Json& review, const char* key) {
  const Json* v = member(review, key);
  return v ? *v : Json();
}

// Loads the registry through the tracer and returns every review that applies to this run. It
// refuses the lift when a matching review carries a different hash.
Reviews consult(Tracer& tracer, ReadOnlyRunDirectory& run, const fs::path& root) {
  const fs::path registry = root / REVIEWS;
  // Registering the registry lets lift_body() later take the deciding review's fields from it
  // under the name REVIEWS.
  tracer.register_external(REVIEWS, registry);
  const Json& document = tracer.document(REVIEWS);
  // A registry without a reviews member is treated as an empty list. A registry whose reviews
  // member is not an array, or which is not an object at all, is refused.
  static const Json kNoReviews = Json::array();
  const Json* list = &kNoReviews;
  if (const Json* given = member(document, "reviews")) list = given;
  if (!document.is_object() || !list->is_array()) {
    throw SourceError(std::string(REVIEWS) + " holds no list of reviews");
  }
  // Reviews name results by their path below the root; a run outside the
  // root has no such path, so no review can apply to it.
  std::optional<std::string> relative;
  // For example, root /r and run /r/a/b give "a/b/result.json". A run at /x gives "../x", which
  // begins with "..", so relative stays empty and no review can match.
  const fs::path rel = run.path().lexically_relative(root);
  if (!rel.empty() && *rel.begin() != ".." && !rel.is_absolute()) relative = (rel / kResult).generic_string();
  // This hash of the current result.json is compared with the result_sha256 of each matching
  // review.
  const std::string digest = run.describe(kResult).sha256;

  Reviews r;
  r.object = Json::object();
  r.object["status"] = "CONSULTED";
  r.object["registry"] = REVIEWS;
  Json applied = Json::array();
  // Matching reviews are applied in registry order, so deciding ends on the last match. When
  // relative is empty, the loop body never runs.
  for (size_t i = 0; relative && i < list->size(); ++i) {
    const Json& review = (*list)[i];
    const Json* path = member(review, "path");
    if (!path || !path->is_string() || path->get_ref<const std::string&>() != *relative) continue;
    const Json* sha = member(review, "result_sha256");
    // A path match with a missing or different hash aborts the whole lift; the review is not
    // skipped.
    if (!sha || !sha->is_string() || sha->get_ref<const std::string&>() != digest) {
      throw SourceError("A review refers to a different (changed) raw result; refusing to lift");
    }
    Json item = Json::object();
    // index is the review's position in the registry. It matches the /reviews/<i> pointer that
    // lift_body() follows for the deciding review.
    item["index"] = i;
    for (const char* key : {"validity", "reason", "reviewer", "timestamp"}) item[key] = copy_or_null(review, key);
    applied.push_back(std::move(item));
    r.deciding = i;
  }
  r.object["applied"] = std::move(applied);
  // The registry's hash is recorded even when no review applied.
  r.external_files.push_back(Json::object({{"name", REVIEWS}, {"sha256", sha256_of_file(registry)}}));
  return r;
}

void lift_accelerators(Tracer& t) {
  const Json* ids = find_pointer(t.document(kPreflight), "/host/gpu_ids");
  // A present but empty list is traced to its source member rather than marked unrecorded.
  if (ids && ids->is_array() && ids->empty()) {
    // An empty list is a fact of the snapshot: trace it to the member it
    // came from, or the envelope would fail its own verification.
    t.take("/hardware/accelerators", kPreflight, "/host/gpu_ids");
    return;
  }
  // A snapshot with no gpu_ids member leaves the field unrecorded.
  if (!ids) {
    t.unrecorded("/hardware/accelerators", "The enrolled-host snapshot lists no accelerator ids");
    return;
  }
  if (!ids->is_array()) throw TraceError("Value at preflight.json#/host/gpu_ids is not a list of accelerator ids");
  // Each id becomes an object whose veskGpuId is traced to its array element. For example,
  // ["g0","g1"] gives entries 0 and 1, and the other eight members of each are unrecorded.
  t.container("/hardware/accelerators", Json::array());
  for (size_t i = 0; i < ids->size(); ++i) {
    const std::string at = "/hardware/accelerators/" + std::to_string(i);
    t.container(at, Json::object());
    t.take(at + "/veskGpuId", kPreflight, "/host/gpu_ids/" + std::to_string(i));
    for (const char* key : {"manufacturer", "model", "deviceId", "memoryArchitecture", "dedicatedVramBytes",
                            "unifiedMemoryBytes", "driver", "backend"}) {
      t.unrecorded(at + "/" + key, kGpuByIdOnly);
    }
  }
}

// r copies from result.json and p copies from preflight.json, neither with a presence check.
// Fields are emitted in a fixed order, which sets the order of members in the body.
void lift_body(Tracer& t, const Reviews& reviews) {
  auto r = [&](const std::string& field, const std::string& pointer, const std::string& transform = "identity") {
    t.take(field, kResult, pointer, transform);
  };
  auto p = [&](const std::string& field, const std::string& pointer, const std::string& transform = "identity") {
    t.take(field, kPreflight, pointer, transform);
  };
  r("/run/startedAt", "/evidence/timestamp");
  r("/run/finishedAt", "/evidence/completed_at");
  // The deciding review overrides the run's validity and reason. For example, deciding = 4 takes
  // /reviews/4/validity from the registry. sourceStatus below still keeps the run's own validity.
  if (reviews.deciding) {
    const std::string at = "/reviews/" + std::to_string(*reviews.deciding);
    t.take("/outcome/state", REVIEWS, at + "/validity", "map:research-v2-validity");
    t.take("/outcome/reason", REVIEWS, at + "/reason");
  } else {
    r("/outcome/state", "/validity", "map:research-v2-validity");
    r("/outcome/reason", "/invalid_reason");
  }
  r("/outcome/sourceStatus", "/validity");
  r("/outcome/failures", "/failures");
  r("/evidenceQualification/evidenceLevel", "/evidence/evidence_level");
  r("/evidenceQualification/hostState", "/evidence/state");
  // The OS name comes from the adapter section of preflight.json. The finer OS details stay
  // unrecorded.
  p("/host/os", "/adapter/os");
  for (const char* key : {"osVersion", "kernel", "arch"}) t.unrecorded(std::string("/host/") + key, kNoOsDetails);
  r("/host/veskHostId", "/hardware/host_id");
  p("/hardware/cpu/model", "/host/cpu");
  for (const char* key : {"manufacturer", "physicalCores", "logicalCores"}) {
    t.unrecorded(std::string("/hardware/cpu/") + key, kNotInSnapshot);
  }
  // The snapshot's rounded capacity in GB is kept under its own name instead of being converted
  // into installedBytes.
  t.unrecorded("/hardware/memory/installedBytes",
               "The enrolled-host snapshot records a rounded GB capacity, not bytes; not converted");
  p("/hardware/memory/declaredCapacityGb", "/host/ram_gb");
  p("/hardware/memory/architecture", "/host/memory_kind", "map:research-memory-kind");
  lift_accelerators(t);
  r("/software/runtime/name", "/runtime/name");
  r("/software/runtime/version", "/runtime/version");
  r("/software/runtime/commit", "/runtime/commit");
  t.unrecorded("/software/runtime/buildNumber",
               "research-v2 records the build only inside the free-text version string; not parsed");
  t.unrecorded("/software/runtime/backends", "research-v2 does not record compiled backends");
  r("/software/runtime/binarySha256", "/runtime/binary_sha256");
  r("/software/runtime/binaryPath", "/runtime/binary_path");
  t.unrecorded("/software/drivers", "research-v2 keeps driver details only as raw command output");
  // The engine shares its source member with the runtime name.
  r("/execution/engine", "/runtime/name");
  r("/execution/platformAdapter", "/hardware/platform");
  p("/execution/platformBackend", "/adapter/backend");
  t.unrecorded("/execution/deviceUsed", "research-v2 does not record per-device offload evidence");
  t.unrecorded("/execution/backendUsed", "research-v2 does not record the backend actually used");
  t.unrecorded("/execution/exitCode", "research-v2 runs a persistent server/CLI per block, not one process");
  p("/execution/argvFlags", "/argv_flags");
  r("/model/id", "/model/id");
  r("/model/sha256", "/model/sha256");
  r("/model/quantization", "/model/quantization");
  r("/model/ggufFileType", "/model/gguf_file_type");
  p("/model/sizeBytes", "/model/file_size");
  p("/model/parameterCount", "/model/parameter_count");
  t.unrecorded("/model/declaredType", "research-v2 has no runtime-declared model type field");
  p("/model/filename", "/model/filename");
  p("/model/path", "/model/path");
  r("/model/sourceProvenance", "/model/source");
  t.constant("/workload/kind", WORKLOAD_LABEL);
  r("/workload/methodology", "/evidence/experiment_id");
  // Protocol and scientific parameters come from manifest.json, which lift() has already required.
  t.take("/workload/protocol", kManifest, "/protocol");
  r("/workload/corpusVersion", "/corpus_version");
  r("/workload/manifestSha256", "/manifest_sha256");
  t.take("/workload/parameters", kManifest, "/scientific");
  t.constant("/measurements/kind", WORKLOAD_LABEL);
  // Trials are copied with the rename transform named here, not copied as they stand.
  r("/measurements/trials", "/trials", "rename:research-v2-trial");
  r("/limitations", "/limitations");
  r("/provenance/producerCommit", "/evidence/git_commit");
  r("/provenance/runReview", "/evidence/review");
}

}  // namespace

// Any SourceError raised while reading result.json becomes false. Only schema_version is examined.
bool detect(ReadOnlyRunDirectory& run) {
  try {
    return run.exists(kResult) && is_v2(run.load_json(kResult));
  } catch (const SourceError&) {
    return false;
  }
}

// The directory is canonicalized first, and a failure gives nullopt. The search starts at the
// parent, so the run directory itself is never taken as the root. The loop stops at the filesystem
// root, whose parent equals itself.
std::optional<fs::path> find_research_root(const fs::path& run_dir) {
  std::error_code ec;
  fs::path dir = fs::canonical(run_dir, ec);
  if (ec) return std::nullopt;
  while (dir.has_parent_path() && dir.parent_path() != dir) {
    dir = dir.parent_path();
    if (regular_file_at(dir / REVIEWS) && regular_file_at(dir / EXPERIMENTS)) return dir;
  }
  return std::nullopt;
}

Json lift(const fs::path& run_dir, const std::optional<fs::path>& research_root,
          const std::optional<fs::path>& locator_root) {
  ReadOnlyRunDirectory run(run_dir);
  const Json result = run.load_json(kResult);
  if (!is_v2(result)) throw SourceError(run_dir.string() + " is not a research result-v2 run");
  // Both files are required before anything is lifted, because lift_body() takes fields from them
  // without presence checks.
  for (const char* file : {kPreflight, kManifest}) {
    if (!run.exists(file)) {
      throw SourceError(std::string("Research run lacks ") + file + "; cannot lift without inventing facts");
    }
  }
  std::optional<fs::path> root;
  // A given root must canonicalize and be a directory. It need not hold the registry, unlike a
  // root that was found by searching.
  if (research_root) {
    std::error_code ec;
    root = fs::canonical(*research_root, ec);
    if (ec || !fs::is_directory(*root, ec)) throw SourceError("Research root not found: " + research_root->string());
  } else {
    root = find_research_root(run.path());
  }

  Tracer tracer(run);
  // The registry is consulted only when the root holds it as a regular file. Otherwise
  // not_available() leaves the outcome with the run.
  Reviews reviews = root && regular_file_at(*root / REVIEWS) ? consult(tracer, run, *root) : not_available();
  lift_body(tracer, reviews);

  Json envelope = base_envelope(REPRESENTATION_LOCAL);
  SourceInfo info;
  info.protocol = PROTOCOL;
  info.schema_version = SOURCE_SCHEMA_VERSION;
  info.run_id = resolve_pointer(result, "/evidence/run_id");
  info.adapter_id = ADAPTER_ID;
  info.adapter_version = ADAPTER_VERSION;
  info.seal = verify_seal(run);
  info.locator_root = locator_root;
  // The registry hash and the review summary go only into the source section, not into the traced
  // body.
  info.external_files = reviews.external_files;
  info.reviews = reviews.object;
  envelope["source"] = source_section(run, info);
  for (const auto& item : tracer.body().items()) envelope[item.key()] = item.value();
  envelope["trace"] = tracer.entries();
  return envelope;
}

}  // namespace brisvane::evidence::research_v2
