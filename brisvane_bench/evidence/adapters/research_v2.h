// The research-v2 adapter: lifts a sealed run of the research platform's
// result format 2 into a local envelope.
//
// It reads result.json, preflight.json (the enrolled-host snapshot),
// manifest.json and, when a research root holds one, the review registry
// result-reviews.json beside the runs; the seal artifact-hashes.json is
// checked and every other file is only listed. The last review that applies
// to the run decides its outcome; a review written for other bytes of the
// result refuses the lift. Nothing is taken from captured tool output.
#ifndef BRISVANE_EVIDENCE_ADAPTERS_RESEARCH_V2_H_
#define BRISVANE_EVIDENCE_ADAPTERS_RESEARCH_V2_H_

#include <filesystem>
#include <optional>

#include "brisvane_bench/core/json.h"
#include "brisvane_bench/evidence/source.h"

namespace brisvane::evidence::research_v2 {

inline constexpr const char* PROTOCOL = "local-llm-efficiency/research-v2";
inline constexpr const char* SOURCE_SCHEMA_VERSION = "2";
inline constexpr const char* ADAPTER_ID = "research-v2";
inline constexpr const char* ADAPTER_VERSION = "1.0.0";
inline constexpr const char* REVIEWS = "result-reviews.json";
inline constexpr const char* EXPERIMENTS = "experiments.json";
inline constexpr const char* WORKLOAD_LABEL = "llm-inference-trials";

// True when result.json loads as a JSON object whose "schema_version" is
// "2". Never throws SourceError.
bool detect(ReadOnlyRunDirectory& run);

// The nearest ancestor of the resolved |run_dir| (its parent first) holding
// both result-reviews.json and experiments.json as regular files; nullopt
// when there is none. Never throws.
std::optional<fs::path> find_research_root(const fs::path& run_dir);

// The local envelope of |run_dir|. |research_root| defaults to
// find_research_root(). Throws SourceError:
//   "<run_dir> is not a research result-v2 run"
//   "Research run lacks <preflight.json|manifest.json>; cannot lift without inventing facts"
//   "Research root not found: <path>" (a given root that is not a directory)
//   "A review refers to a different (changed) raw result; refusing to lift"
//   "result-reviews.json holds no list of reviews"
//   the reading errors of ReadOnlyRunDirectory;
// TraceError for a member every research run has but this one lacks, or a
// validity word or memory kind outside the map tables. Reads only.
Json lift(const fs::path& run_dir, const std::optional<fs::path>& research_root = std::nullopt,
          const std::optional<fs::path>& locator_root = std::nullopt);

}  // namespace brisvane::evidence::research_v2

#endif  // BRISVANE_EVIDENCE_ADAPTERS_RESEARCH_V2_H_
