// The standard-ai-v0.1 adapter: lifts the run directory of a methodology
// run (result.json with its manifest, system, llama-bench output and logs)
// into a local envelope.
//
// Only result.json is parsed, and only after it has passed the v0.1 result
// schema; every other file is listed with its size and hash. The directory
// carries no run-time seal. Facts a v0.1 result has no field for are written
// as "UNKNOWN" with the reason; a value the result itself holds as "UNKNOWN"
// is carried over as a taken value.
#ifndef BRISVANE_EVIDENCE_ADAPTERS_STANDARD_AI_V01_H_
#define BRISVANE_EVIDENCE_ADAPTERS_STANDARD_AI_V01_H_

#include <filesystem>
#include <optional>

#include "brisvane_bench/core/json.h"
#include "brisvane_bench/evidence/source.h"

namespace brisvane::evidence::standard_ai_v01 {

inline constexpr const char* PROTOCOL = "standard-ai-v0.1";
inline constexpr const char* SOURCE_SCHEMA_VERSION = "0.1";
inline constexpr const char* ADAPTER_ID = "standard-ai-v0.1";
inline constexpr const char* ADAPTER_VERSION = "1.0.0";
inline constexpr const char* WORKLOAD_LABEL = "llm-throughput";
// Relative to the data root.
inline constexpr const char* RESULT_SCHEMA_FILE = "schema/result.schema.json";

// {"kind": "none", "status": "NOT_SEALED", "note": ...}
Json seal_object();

// True when result.json loads as a JSON object whose "schemaVersion" is
// "0.1". Never throws SourceError.
bool detect(ReadOnlyRunDirectory& run);

// The local envelope of the run directory |run_dir|. |result_schema| is the
// v0.1 result schema file (default: <data root>/schema/result.schema.json).
// Throws SourceError:
//   "<run_dir> is not a standard-ai-v0.1 result"
//   "Source result fails its own v0.1 schema: ['<error>', ...]" (at most 3)
//   the reading errors of ReadOnlyRunDirectory;
// TraceError "Pointer <pointer> does not resolve" for a member the schema
// should have guaranteed; ValueError when the result schema cannot be read.
// Reads only; writes nothing.
Json lift(const fs::path& run_dir, const std::optional<fs::path>& locator_root = std::nullopt,
          const std::optional<fs::path>& result_schema = std::nullopt);

}  // namespace brisvane::evidence::standard_ai_v01

#endif  // BRISVANE_EVIDENCE_ADAPTERS_STANDARD_AI_V01_H_
