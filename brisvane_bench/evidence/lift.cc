/*
 * Chooses the one adapter whose detection accepts a run directory and hands the directory to that
 * adapter's lift. Detection opens the directory read-only, and the chosen adapter opens it again
 * itself.
 */
#include "brisvane_bench/evidence/lift.h"

#include "brisvane_bench/evidence/adapters/quick.h"
#include "brisvane_bench/evidence/adapters/research_v2.h"
#include "brisvane_bench/evidence/adapters/standard_ai_v01.h"

namespace brisvane::evidence {

std::vector<std::string> detect_adapters(ReadOnlyRunDirectory& run) {
  std::vector<std::string> matched;
  if (standard_ai_v01::detect(run)) matched.push_back(standard_ai_v01::ADAPTER_ID);
  if (research_v2::detect(run)) matched.push_back(research_v2::ADAPTER_ID);
  if (quick::detect(run)) matched.push_back(quick::ADAPTER_ID);
  return matched;
}

Json lift(const fs::path& run_dir, const std::optional<fs::path>& locator_root,
          const std::optional<fs::path>& research_root) {
  std::vector<std::string> matched;
  {
    // The enclosing block ends the detection handle's life before the chosen adapter opens the
    // directory again.
    ReadOnlyRunDirectory run(run_dir);
    matched = detect_adapters(run);
  }
  // Zero matches and overlapping matches both fail, so each supported layout has to be claimed by
  // exactly one adapter.
  if (matched.size() != 1) {
    throw SourceError(run_dir.string() + ": no unique supported source protocol (matched " +
                      std::to_string(matched.size()) + ")");
  }
  if (matched[0] == standard_ai_v01::ADAPTER_ID) return standard_ai_v01::lift(run_dir, locator_root);
  if (matched[0] == research_v2::ADAPTER_ID) return research_v2::lift(run_dir, research_root, locator_root);
  return quick::lift(run_dir, locator_root);
}

}  // namespace brisvane::evidence
