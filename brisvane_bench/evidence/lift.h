// The single entry that turns any supported run directory into its local
// envelope: every adapter is asked whether the directory is its kind, and
// the one that says yes lifts it.
#ifndef BRISVANE_EVIDENCE_LIFT_H_
#define BRISVANE_EVIDENCE_LIFT_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brisvane_bench/core/json.h"
#include "brisvane_bench/evidence/source.h"

namespace brisvane::evidence {

// The adapter ids whose detection accepts |run|, in detection order
// (standard-ai-v0.1, research-v2, quick-v1). A result.json that cannot be
// parsed is no adapter's. Never throws SourceError.
std::vector<std::string> detect_adapters(ReadOnlyRunDirectory& run);

// The local envelope of |run_dir|. |locator_root| goes to every adapter,
// |research_root| only to research-v2. Throws SourceError "Run directory not
// found: <path>" and "<run_dir>: no unique supported source protocol
// (matched <n>)", and whatever the chosen adapter throws (SourceError,
// TraceError, ValueError when a schema file cannot be read). Reads only.
Json lift(const fs::path& run_dir, const std::optional<fs::path>& locator_root = std::nullopt,
          const std::optional<fs::path>& research_root = std::nullopt);

}  // namespace brisvane::evidence

#endif  // BRISVANE_EVIDENCE_LIFT_H_
