/*
 * Builds the common frame of every envelope. base_envelope gives the header and source_section
 * describes the run directory, its files and its seal. load_schema_once reads and compiles a JSON
 * Schema file once per process, so validate_envelope can check finished envelopes against it.
 * Compiled schemas live in a static map guarded by a mutex, and each is handed out by reference
 * for the rest of the process.
 */
#include "brisvane_bench/evidence/envelope.h"

#include <map>
#include <memory>
#include <mutex>

#include "brisvane_bench/core/data_root.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/jsonschema/validator.h"

namespace brisvane::evidence {

Json base_envelope(const std::string& representation) {
  // Only the two representation names pass; any other string, an empty one included, throws before
  // anything is built.
  if (representation != REPRESENTATION_LOCAL && representation != REPRESENTATION_UPLOAD_SAFE) {
    throw ValueError("Unknown representation: " + representation);
  }
  Json header = Json::object();
  header["schema"] = ENVELOPE_SCHEMA_ID;
  header["version"] = ENVELOPE_VERSION;
  header["representation"] = representation;
  Json envelope = Json::object();
  envelope["envelope"] = std::move(header);
  return envelope;
}

namespace {

// The run directory relative to |root| in POSIX form, when it lies inside.
std::optional<std::string> locator(const fs::path& run, const fs::path& root) {
  std::error_code ec;
  // The root is canonicalized so its symlinks and relative parts are resolved; a root that cannot
  // be resolved gives no locator rather than an error.
  const fs::path resolved_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path relative = run.lexically_relative(resolved_root);
  // An empty result or a leading ".." means the run lies outside the root: run /data/runs/a with
  // root /data gives "runs/a", and with root /other gives nothing.
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative.generic_string();
}

}  // namespace

Json source_section(ReadOnlyRunDirectory& run, const SourceInfo& info) {
  Json section = Json::object();
  section["protocol"] = info.protocol;
  section["schemaVersion"] = info.schema_version;
  section["runId"] = info.run_id;
  section["adapter"] = Json::object({{"id", info.adapter_id}, {"version", info.adapter_version}});
  Json files = Json::array();
  // Files are listed in the order file_names returns them, each described through the run
  // directory, so reading errors surface here.
  for (const auto& name : run.file_names()) {
    const SourceFile f = run.describe(name);
    files.push_back(Json::object({{"name", f.name}, {"sha256", f.sha256}, {"sizeBytes", f.size_bytes}}));
  }
  section["files"] = std::move(files);
  section["seal"] = info.seal;
  if (!info.external_files.empty()) section["externalFiles"] = info.external_files;
  if (info.reviews) section["reviews"] = *info.reviews;
  if (info.locator_root) {
    if (auto where = locator(run.path(), *info.locator_root)) section["locator"] = *where;
  }
  return section;
}

const jsonschema::Schema& load_schema_once(const fs::path& file, std::string_view what) {
  static std::mutex mutex;
  static std::map<fs::path, std::unique_ptr<jsonschema::Schema>> loaded;
  // The lock is held through reading and compiling, so concurrent first calls for one file wait
  // and it is compiled once; the cache key is the path as given, not a canonical one.
  const std::lock_guard<std::mutex> lock(mutex);
  auto it = loaded.find(file);
  if (it != loaded.end()) return *it->second;
  Json document;
  try {
    document = parse_json(read_file(file));
  } catch (const std::exception& e) {
    throw ValueError("Cannot read the " + std::string(what) + " " + file.string() + ": " + e.what());
  }
  auto schema = std::make_unique<jsonschema::Schema>(jsonschema::Schema::compile(document));
  return *loaded.emplace(file, std::move(schema)).first->second;
}

const jsonschema::Schema& load_envelope_schema(const std::optional<fs::path>& path) {
  return load_schema_once(path ? *path : data_root() / ENVELOPE_SCHEMA_FILE, "envelope schema");
}

std::vector<std::string> validate_envelope(const Json& envelope, const jsonschema::Schema& schema) {
  std::vector<std::string> out;
  for (const auto& error : jsonschema::sorted(schema.validate(envelope))) {
    out.push_back(jsonschema::format_with_root(error));
  }
  return out;
}

std::vector<std::string> validate_envelope(const Json& envelope) {
  return validate_envelope(envelope, load_envelope_schema());
}

}  // namespace brisvane::evidence
