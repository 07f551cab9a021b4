// The Quick evidence adapter: lifts the sealed evidence/ directory of one
// Quick run into a local envelope.
//
// It reads result.json, plan.json (absent when no final plan was made) and
// classification.json, checks the seal artifact-hashes.json, and only lists
// the other files with their sizes and hashes. Every Quick run can be
// lifted however early it stopped: a field the skipped stage would have
// supplied is written as "UNKNOWN" with the reason.
#ifndef BRISVANE_EVIDENCE_ADAPTERS_QUICK_H_
#define BRISVANE_EVIDENCE_ADAPTERS_QUICK_H_

#include <filesystem>
#include <optional>

#include "brisvane_bench/core/json.h"
#include "brisvane_bench/evidence/source.h"

namespace brisvane::evidence::quick {

inline constexpr const char* PROTOCOL = "brisvane-quick-v1";
inline constexpr const char* SOURCE_SCHEMA = "brisvane.quick-result";
inline constexpr const char* SOURCE_SCHEMA_VERSION = "1.0.0";
inline constexpr const char* ADAPTER_ID = "quick-v1";
inline constexpr const char* ADAPTER_VERSION = "1.0.0";
inline constexpr const char* WORKLOAD_LABEL = "llm-throughput";

// True when result.json loads as a JSON object whose "schema" is
// "brisvane.quick-result" (any schema version). Never throws SourceError.
bool detect(ReadOnlyRunDirectory& run);

// The local envelope of the evidence directory |run_dir| (the directory
// holding result.json, not the run directory above it). Throws SourceError
// "<run_dir> is not a brisvane.quick-result 1.0.0 run", "Quick run lacks
// classification.json" or a reading error, and TraceError when a member
// every Quick record carries is missing. Reads only; writes nothing.
Json lift(const fs::path& run_dir, const std::optional<fs::path>& locator_root = std::nullopt);

}  // namespace brisvane::evidence::quick

#endif  // BRISVANE_EVIDENCE_ADAPTERS_QUICK_H_
