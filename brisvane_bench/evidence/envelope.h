// The evidence envelope's frame: header, source section and validation
// against the envelope's JSON Schema.
//
// An envelope is a JSON object whose members stand in this order:
// "envelope" (the header), "source", the body sections in the order the
// adapter wrote them, "trace", and in the upload-safe form "privacy".
#ifndef BRISVANE_EVIDENCE_ENVELOPE_H_
#define BRISVANE_EVIDENCE_ENVELOPE_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brisvane_bench/core/json.h"
#include "brisvane_bench/evidence/source.h"

namespace brisvane::jsonschema {
class Schema;
}

namespace brisvane::evidence {

inline constexpr const char* ENVELOPE_SCHEMA_ID = "brisvane.evidence-envelope";
inline constexpr const char* ENVELOPE_VERSION = "1.1.0";
inline constexpr const char* REPRESENTATION_LOCAL = "local";
inline constexpr const char* REPRESENTATION_UPLOAD_SAFE = "upload-safe";
// Relative to the data root.
inline constexpr const char* ENVELOPE_SCHEMA_FILE = "schema/evidence-envelope-v1.schema.json";

// {"envelope": {"schema", "version", "representation"}}. Throws ValueError
// "Unknown representation: <representation>" for anything but "local" and
// "upload-safe".
Json base_envelope(const std::string& representation);

// Everything source_section needs besides the run directory.
struct SourceInfo {
  std::string protocol;        // "brisvane-quick-v1", ...
  std::string schema_version;  // of the source result
  Json run_id;                 // as the source result records it
  std::string adapter_id;
  std::string adapter_version;
  Json seal;                                   // from verify_seal() or the adapter's own
  std::optional<fs::path> locator_root;        // adds "locator" when the run lies inside
  Json external_files = Json::array();         // [{name, sha256}], added when non-empty
  std::optional<Json> reviews;                 // added when given
};

// The "source" section: protocol, schemaVersion, runId, adapter, files
// (every regular file of the run, described), seal, then externalFiles,
// reviews and locator when they apply. Throws SourceError.
Json source_section(ReadOnlyRunDirectory& run, const SourceInfo& info);

// The schema in |file|, read and compiled once per process and file.
// Throws ValueError "Cannot read the <what> <file>: ..." when the file is
// missing, unreadable or not JSON; SchemaError when it is not a valid
// schema. Thread-safe.
const jsonschema::Schema& load_schema_once(const fs::path& file, std::string_view what);

// The envelope schema, read and compiled once per process from |path|
// (default: <data root>/schema/evidence-envelope-v1.schema.json). Throws
// ValueError when the file is missing, unreadable or not a valid schema:
// validation cannot proceed without it. Thread-safe.
const jsonschema::Schema& load_envelope_schema(const std::optional<fs::path>& path = std::nullopt);

// Every schema error as "<path>: <message>" ("<root>" for the envelope
// itself), sorted by the validator's full report; empty when valid.
std::vector<std::string> validate_envelope(const Json& envelope);
std::vector<std::string> validate_envelope(const Json& envelope, const jsonschema::Schema& schema);

}  // namespace brisvane::evidence

#endif  // BRISVANE_EVIDENCE_ENVELOPE_H_
